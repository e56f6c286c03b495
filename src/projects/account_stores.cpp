/*
 * Opens and closes the one record store that the tool-user and profile services share, registering
 * each record type's adapter before starting the service that keeps such records.
 */
#include "projects/account_stores.hpp"

#include "projects/record_store.hpp"
#include "projects/security_profile.hpp"
#include "projects/tool_auth.hpp"

namespace cvm {

Task<void> openProjectRecordStores() {
  records::RecordStore::init(ToolAuthService::recordStoreFolder());
  UserCredentialAdapter::registerType();
  co_await ToolAuthService::init();
  SecurityProfileAdapter::registerType();
  co_await SecurityProfileService::init();
}

void closeProjectRecordStores() {
  ToolAuthService::reset();
  SecurityProfileService::reset();
  records::RecordStore::closeAll();
}

}  // namespace cvm
