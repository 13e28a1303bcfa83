#pragma once
// A request's deadline on its way through the domain. The envelope's remaining_ms holds the milliseconds its
// caller still waits; each program on the way (the local agent's requester, the router, the target's responder
// and executor) counts them from the moment it could first have read the request on its own monotonic clock,
// passes on what is left, and does not carry out or send on a request that has nothing left. A time left
// rather than a time of day: the nodes' clocks may differ by minutes (the shells only warn past 300 s), the
// length of a wait does not depend on them.
//
// The error replies a program gives in place of an answer begin with one of the words below, so that a caller
// can tell them from a node's own refusal; the shells say them as their cause. Stateless: any thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "idl/vrp.pb.h"

namespace VRP {

using SteadyClock = std::chrono::steady_clock;

// The local agent had another request out and did not send this one.
inline constexpr std::string_view kBusyReply = "busy: ";
// The target node did not answer in time, router0 did: whether the node carried it out is not known.
inline constexpr std::string_view kNodeSilentReply = "node silent: ";
// router0 did not answer in time either: whether the request reached the node is not known.
inline constexpr std::string_view kRouterSilentReply = "router0 silent: ";
// A program got to the request after its caller's deadline and did not carry it out (nor send it on).
inline constexpr std::string_view kPastDeadlineReply = "past deadline: ";
// The node's agent was told to end (SIGTERM) before the request was answered: one waiting its turn was not
// carried out, one its executor had was perhaps.
inline constexpr std::string_view kGivenUpReply = "given up: ";

// The request's deadline counted from `arrival`; nothing when it carries none.
std::optional<SteadyClock::time_point> DeadlineOf(const Message& request, SteadyClock::time_point arrival);

// How many milliseconds past that deadline it is now; nothing while time is left or without a deadline.
std::optional<long long> MsPastDeadline(const Message& request, SteadyClock::time_point arrival);

// How long a handler that got `request` just now may work before it answers: the time left until the request's
// deadline less `margin` (the answer's way back), 0 at least; `fallback` for a request that carries none.
std::chrono::milliseconds TimeToAnswer(const Message& request, std::chrono::milliseconds fallback,
                                       std::chrono::milliseconds margin);

// Sets remaining_ms to what is left until `deadline` less `marginMs` (the way to the next program), 0 at least.
void PassOnDeadline(Message& request, SteadyClock::time_point deadline, int marginMs = 0);

// Milliseconds as seconds for a message: "5 s", "1.5 s".
std::string SecondsText(long long ms);

// The error reply of a request that `where` got to `lateMs` after its caller's deadline ("past deadline: ").
Message MkPastDeadlineReply(const Message& request, const std::string& where, long long lateMs);

}  // namespace VRP
