#pragma once
// Scheduled exports: a stored task per schedule (settings keys "weeklyTasks", "monthlyTasks" and
// "yearlyTasks", each a JSON array of task JSON texts) and a timer in memory that writes the project
// file "<Downloads>/<fileName>.zip" at every due time and tells the browser over the WebSocket.
// Due times come from the local calendar, computed afresh before every run, so they keep to the
// wall-clock time across changes of daylight-saving time and leap days.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/routes/reply.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"
#include "util/time_limits.hpp"

namespace cvm {

enum class ScheduleKind { weekly, monthly, yearly };

// The fields of a weekly, monthly or yearly task; scheduledMonth belongs to the yearly kind only.
// scheduledDay is the day of the week (1 Monday to 7 Sunday) for weekly tasks, else of the month.
struct ExportTask {
  std::string fileName;
  std::string password;
  int scheduledMonth = 0;
  int scheduledDay = 0;
  int scheduledHour = 0;
  int scheduledMinute = 0;

  // The task's JSON object, keys in the order of its kind's record.
  Json toJson(ScheduleKind kind) const;
  // None unless the object has the kind's keys with texts and whole numbers in range.
  static std::optional<ExportTask> fromJson(ScheduleKind kind, const Json& object);
};

// The time that schedules read: the program's one replaceable wall clock.
namespace export_clock = wall_clock;

// The next due time strictly after `after`, in local time (the TZ in force).
export_clock::Clock::time_point nextRun(ScheduleKind kind, const ExportTask& task, export_clock::Clock::time_point after);

class ExportScheduler {
 public:
  static const char* settingsKey(ScheduleKind kind);

  // The task of a schedule created now: the current hour and minute, and the day (and month).
  static ExportTask taskCreatedNow(ScheduleKind kind, std::string fileName, std::string password);
  // Stores the task, replacing a stored task of the same kind and file name; waits for the write.
  static Task<void> saveTask(ScheduleKind kind, ExportTask task);
  // The stored tasks of that kind, up to the first element that does not read.
  static std::vector<ExportTask> getTasks(ScheduleKind kind);
  // Removes the stored tasks of every kind that carry that file name; other tasks stay.
  static Task<void> removeTasksNamed(std::string fileName);

  // Arms the task's timer, stopping one of the same kind and file name; returns at once.
  static void startTimer(ScheduleKind kind, ExportTask task);
  // Stops and forgets the timers of every kind kept under that file name.
  static void stopCommonTimer(const std::string& fileName);
  // Arms a timer for every stored task of that kind, in stored order.
  static Task<void> initializeTimers(ScheduleKind kind);
  // Whether a timer is kept under that kind and name (tests and diagnostics).
  static bool hasTimer(ScheduleKind kind, const std::string& fileName);
  // Stops every timer (shutdown, tests).
  static void stopAll();
};

// One export run: gathers the project record from the stored data, writes the project file into the
// Downloads folder and sends the browser a notice of the outcome.
Task<void> runScheduledExport(std::string fileName, std::string password);

// The routes' work: POST /api/scheduleExport and POST /api/cancelSchedule.
Task<Reply> scheduleExport(std::string requestText);
Task<Reply> cancelSchedule(std::string requestText);

}  // namespace cvm
