/*
 * Gives each start-up hook a body that completes at once, so awaiting or spawning one changes
 * nothing.
 */
#include "core/startup/subsystem_hooks.hpp"

namespace cvm {

Task<void> startScheduledFirmwareUpdate() { co_return; }
Task<void> keepWatchingCertificateRenewal() { co_return; }
Task<void> initializeWeeklyTimers() { co_return; }
Task<void> initializeMonthlyTimers() { co_return; }
Task<void> initializeYearlyTimers() { co_return; }
Task<void> openRecordStores() { co_return; }

}  // namespace cvm
