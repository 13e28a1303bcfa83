#pragma once
// The base of the engine's five group classes (counter, session, alert, resource and full-text-search
// groups): the fields every group has, the notifications the traffic database hands to all of them, and
// the real-time publication they share.

#include <sys/time.h>

#include <cstdint>
#include <string>

#include "common/Guid.h"

class ITrafDBOwner;

class IFlushable {
 public:
  // `owner` is the engine the group belongs to; not owned.
  explicit IFlushable(ITrafDBOwner* owner) : Owner(owner) {}
  virtual ~IFlushable() = default;
  IFlushable(const IFlushable&) = delete;
  IFlushable& operator=(const IFlushable&) = delete;

  // The group's flush at the end of a flush slice; each group counts it in FlushCount. Throws what the
  // flush socket's sends throw.
  virtual bool GlobalFlush(const timeval& flushTime) = 0;
  virtual void OnMetronome(long now, long tick, long interval) { (void)now, (void)tick, (void)interval; }
  virtual void OnStateMessage(const std::string& id, const std::string& text) { (void)id, (void)text; }

  // Publishes one text through the publish/subscribe manager ("inproc://enginepub" in PubContext, which must
  // be the manager's context). 1 when the text was handed over, 0 otherwise: no context or endpoint, or the
  // manager does not take it at once (it never waits). Failures are logged (the first and every 1000th) and
  // counted in PublishLost(). Each thread publishes through one socket of its own, kept open between calls.
  int PublishStabber(const std::string& text);
  uint64_t PublishLost() const { return m_publishLost; }
  // Closes the calling thread's publishing socket. A thread that published calls it before the manager
  // stops (the manager's context ends only once every socket made in it is closed); a thread's socket is
  // also closed when the thread ends.
  static void ReleasePublisher();

  GUID Guid{};
  std::string GuidText;
  std::string Name = "no title?";
  std::string Description;
  ITrafDBOwner* Owner;
  void* PubContext = nullptr;
  int64_t FlushCount = 0;

 private:
  void NotePublishLost(const char* what, int err);

  uint64_t m_publishLost = 0;
};
