#pragma once
// The calls that start-up and the web service's first start make into subsystems that are built
// later: firmware-schedule re-arming and the certificate watcher (maintenance), the export timers
// and the record stores of tool users and security profiles (projects). Each is a single place to
// complete when its subsystem lands; until then each does nothing.
#include "util/runtime.hpp"

namespace cvm {

// FirmwareUpgrade.startScheduledFirmwareUpdate: started once at start-up, not awaited.
Task<void> startScheduledFirmwareUpdate();
// CertificateManager.keepWatchingCertificateRenewal: started once at start-up, not awaited.
Task<void> keepWatchingCertificateRenewal();
// Weekly/Monthly/YearlyScheduler.initialize*Timers: arm the export timers of one kind.
Task<void> initializeWeeklyTimers();
Task<void> initializeMonthlyTimers();
Task<void> initializeYearlyTimers();
// The record stores of tool users and security profiles, opened on the first successful start.
Task<void> openRecordStores();

}  // namespace cvm
