#pragma once
// The asynchronous workers of a script host. The host owns one request queue, one response queue and one
// CTaskScheduler pointing at both; each worker thread runs a copy of it with a Lua state of its own. Scripts
// post through T.async ("Veltor.Scheduler.Prototype"): file work, and Lua functions that travel as byte code
// and whose results come back to the script's thread as texts. A null request tells one worker to quit.
//
// Both queues are bounded: the Lua methods refuse at once with their "queue is full" errors, and a worker
// whose response queue is full waits for room until the host stops (the result is then dropped).

#include <lua.hpp>
#include <tbb/concurrent_queue.h>

#include <atomic>
#include <cstddef>
#include <string>

class CTaskScheduler {
 public:
  struct TskResponse {
    std::string data;
    std::string result;
    std::string onresult;
  };

  struct TskRequest {
    virtual ~TskRequest() = default;
    virtual TskResponse* Execute() = 0;
    virtual TskResponse* ExecuteInState(lua_State*) { return Execute(); }
  };

  struct TskCopy : TskRequest {
    TskCopy(std::string from, std::string to) : from(std::move(from)), to(std::move(to)) {}
    TskResponse* Execute() override;
    std::string from, to;
  };
  struct TskCat : TskCopy {
    using TskCopy::TskCopy;
    TskResponse* Execute() override;
  };
  struct TskRm : TskRequest {
    explicit TskRm(std::string path) : path(std::move(path)) {}
    TskResponse* Execute() override;
    std::string path;
  };
  struct TskCopyBuffer : TskRequest {
    TskCopyBuffer(std::string data, std::string file, long offset)
        : data(std::move(data)), file(std::move(file)), offset(offset) {}
    TskResponse* Execute() override;
    std::string data, file;
    long offset;
  };
  struct TskLua : TskRequest {
    TskLua(std::string onexecute, std::string data, std::string onresult)
        : onexecute(std::move(onexecute)), data(std::move(data)), onresult(std::move(onresult)) {}
    TskResponse* Execute() override { return nullptr; }
    TskResponse* ExecuteInState(lua_State* L) override;
    std::string onexecute, data, onresult;
    size_t readPosition = 0;
  };

  using RequestQueue = tbb::concurrent_bounded_queue<TskRequest*>;
  using ResponseQueue = tbb::concurrent_bounded_queue<TskResponse*>;
  // Room in each queue of a host.
  static constexpr std::ptrdiff_t kQueueCapacity = 10000;

  // `stopping` is the host's flag that ends a worker's wait for room in a full response queue;
  // `redirectWarned` the host's flag of RedirectDirectory.
  CTaskScheduler(std::string luaPath, RequestQueue* requests, ResponseQueue* responses,
                 const std::atomic<bool>* stopping, std::atomic<bool>* redirectWarned)
      : m_luaPath(std::move(luaPath)),
        m_requests(requests),
        m_responses(responses),
        m_stopping(stopping),
        m_redirectWarned(redirectWarned) {}

  // The body of one worker thread: runs requests until it takes a null one.
  void operator()();

  RequestQueue* requests() const { return m_requests; }
  ResponseQueue* responses() const { return m_responses; }

 private:
  std::string m_luaPath;
  RequestQueue* m_requests;
  ResponseQueue* m_responses;
  const std::atomic<bool>* m_stopping;
  std::atomic<bool>* m_redirectWarned;
  lua_State* m_state = nullptr;
};

// Runs the print-redirect snippet in L for `path`, handed to the chunk as its argument so that no byte of
// the path is read as Lua. The error text, or empty on success.
std::string RedirectPrintTo(lua_State* L, const std::string& path);
// The directory of redirected output ("//Logging/Logdir" of the engine's configuration file), or empty when
// the configuration has none: print then stays on standard output, told in one WARN line naming `who` unless
// `warned` is already set (one line per host).
std::string RedirectDirectory(const std::string& who, std::atomic<bool>* warned);

struct DispatchScheduler {
  static constexpr const char* kMetatable = "Veltor.Scheduler.Prototype";
  static void Register(lua_State* L);
  // One object bound to the host's scheduler (not owned).
  static void Push(lua_State* L, CTaskScheduler* scheduler);
};
