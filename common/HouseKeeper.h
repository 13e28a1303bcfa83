#pragma once
// Periodic maintenance of a program: CHouseKeeper owns a list of tasks and runs them when its owner asks
// (in the engine, the metronome thread every 60th tick); it has no thread or timer of its own.
// CTaskLogRotator rolls the process log over to the next file of its numbered family once it has grown past
// the configured size.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CHouseKeeper;

class CHouseKeepingTask {
 public:
  CHouseKeepingTask(std::string name, std::string description, CHouseKeeper* owner);
  // A copy starts with its skip flag clear.
  CHouseKeepingTask(const CHouseKeepingTask& other);
  CHouseKeepingTask& operator=(const CHouseKeepingTask&) = delete;
  virtual ~CHouseKeepingTask() = default;

  virtual bool Init() { return true; }
  virtual bool Execute() = 0;
  // A new heap copy; the house-keeper that takes it becomes its owner.
  virtual CHouseKeepingTask* Clone() const = 0;

  const std::string& Name() const { return m_name; }
  const std::string& Description() const { return m_description; }
  bool Skipped() const { return m_skip; }
  CHouseKeeper* Owner() const { return m_owner; }
  void SetOwner(CHouseKeeper* owner) { m_owner = owner; }

 private:
  std::string m_name;
  std::string m_description;
  bool m_skip = false;
  CHouseKeeper* m_owner;
};

class CHouseKeeper {
 public:
  // Opaque to the library: stored, copied and handed back whole.
  using Value = std::array<std::uint8_t, 16>;

  // A keyword text containing "surge" adds a CTaskLogRotator that reads its settings from `configPath`;
  // other texts give a house-keeper without tasks.
  CHouseKeeper(const std::string& configPath, const std::string& keywords);
  // Copies the path and the value and runs its own clones of the tasks.
  CHouseKeeper(const CHouseKeeper& other);
  CHouseKeeper& operator=(const CHouseKeeper&) = delete;
  virtual ~CHouseKeeper();

  // Takes ownership, makes this house-keeper the owner and calls the task's Init.
  void AddTask(CHouseKeepingTask* task);
  // Executes every task whose skip flag is clear, in the order added; always true.
  bool RunAll();

  const std::string& ConfigPath() const { return m_configPath; }
  size_t TaskCount() const { return m_tasks.size(); }
  void SetValue(const Value& value) { m_value = value; }
  const Value& GetValue() const { return m_value; }

 private:
  std::string m_configPath;
  std::vector<std::unique_ptr<CHouseKeepingTask>> m_tasks;
  Value m_value{};
};

class CTaskLogRotator : public CHouseKeepingTask {
 public:
  // Reads "/ZYDASurgeConfig/Logging/LogRotateSize" (default 5000000 bytes) and
  // "/ZYDASurgeConfig/Logging/LogRotateCount" (default 5) from the owner's configuration file.
  explicit CTaskLogRotator(CHouseKeeper* owner);
  // With the settings given (a daemon that reads them under keys of its own); no owner needed.
  CTaskLogRotator(CHouseKeeper* owner, int rotateSize, int rotateCount);
  CTaskLogRotator(const CTaskLogRotator& other) = default;

  // Rolls g_strCurrentLogFile over when it is larger than the rotate size. False, with an ERROR line, when
  // the log path is not a regular file, the next file cannot be opened or the switch failed.
  bool Execute() override;
  CTaskLogRotator* Clone() const override { return new CTaskLogRotator(*this); }

  int RotateSize() const { return m_rotateSize; }
  int RotateCount() const { return m_rotateCount; }

 private:
  int m_rotateSize;
  int m_rotateCount;
  bool m_warnedNoNextFile = false;
};
