/*
 * Calls the bulk routes in process, without a listening server: a test builds a GET or POST
 * request, the route table dispatches it on the loop thread, and the reply comes back to the test
 * thread. Stored values can then be read from the settings store, which is a singleton shared with
 * the routes.
 */
#pragma once
// The bulk routes on their own route table, over a settings store in a temporary HOME.
#include <gtest/gtest.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <string>
#include <utility>
#include <vector>

#include "bulk/bulk_routes.hpp"
#include "util/console.hpp"
#include "core/settings/settings_store.hpp"
#include "support/loop_thread.hpp"
#include "support/temp_home.hpp"

namespace cvm::test {

class BulkRoutesTest : public testing::Test {
 protected:
  // The refusals under test write console lines on purpose.
  BulkRoutesTest() {
    registerBulkRoutes(table);
    console::setQuiet(true);
  }
  // The quiet switch outlives the fixture object, so it is put back here for the tests that
  // follow.
  ~BulkRoutesTest() override { console::setQuiet(false); }

  // Values are percent-encoded but route and keys go in as they are, so those must already be
  // valid in a URL. The pairs {"a","1 2"} and {"b","3"} give "?a=1%202&b=3"; without pairs there
  // is no question mark.
  Reply get(const std::string& route, const std::vector<std::pair<std::string, std::string>>& query = {}) {
    std::string target = "/api/" + route;
    char separator = '?';
    for (const auto& [key, value] : query) {
      target += separator + key + "=" + boost::urls::encode(value, boost::urls::unreserved_chars);
      separator = '&';
    }
    Request r;
    r.method = "GET";
    r.setTarget(target);
    return loopThread.onLoop(table.dispatch(r));
  }
  Reply post(const std::string& route, std::string body) {
    Request r;
    r.method = "POST";
    r.setTarget("/api/" + route);
    r.body = std::move(body);
    return loopThread.onLoop(table.dispatch(r));
  }
  static SettingsStore& store() { return SettingsStore::instance(); }
  static std::string stored(const std::string& key) { return store().read(key).value_or("<absent>"); }

  // Declared first, so the temporary home exists before the loop thread and is destroyed after it.
  TempHome home;
  LoopThread loopThread;
  RouteTable table;
};

}  // namespace cvm::test
