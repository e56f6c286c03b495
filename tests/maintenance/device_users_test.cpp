// The camera's user accounts against the fake camera's acctmgmt.cgi.
#include "maintenance/device_management.hpp"
#include "maintenance/maintenance_fixture.hpp"

namespace cvm::test {
namespace {

using Targets = std::vector<std::string>;

// Lines may end in "\n" or "\r\n", blank lines between accounts are skipped, and fields after the
// second are ignored. One line without a full user and level fails the whole list, as does a list
// with no account. A repeated name keeps one entry with the last level: a:b and then a:c gives
// "a:c".
TEST(AccountList, ReadsUserAndLevelFromTheFirstTwoFields) {
  struct Case {
    const char* body;
    const char* expected;  // "a:b;c:d", or "!" for a failure
  } cases[] = {
      {"user=a,level=b\n", "a:b"},
      {"user=admin,level=administrator\r\nuser=op,level=operator,extra=1\n", "admin:administrator;op:operator"},
      {"user=a,level=b\n\nuser=c,level=d\n", "a:b;c:d"},
      {"user=a,level=b\nuser=a,level=c\n", "a:c"},
      {"user=a\n", "!"},
      {"user=a,level\n", "!"},
      {"  \n", "!"},
  };
  for (const auto& c : cases) {
    auto users = parseAccountList(c.body);
    // "!" stands until the parse succeeds, so a failure and a wrongly accepted list cannot look
    // the same.
    std::string got = "!";
    if (users.isSuccess()) {
      got.clear();
      for (const auto& [u, l] : users.value()) got += (got.empty() ? "" : ";") + u + ":" + l;
    } else {
      EXPECT_TRUE(users.error().starts_with("Invalid data format: ")) << c.body;
    }
    EXPECT_EQ(got, c.expected) << c.body;
  }
}

// A long list (a camera's reply may be hundreds of MiB; repeated names are found through an index).
TEST(AccountList, LongListWithARepeatedName) {
  // With a plain search through the earlier names, 30000 accounts would cost about 450 million
  // comparisons; the size makes such a slowdown noticeable.
  constexpr int kUsers = 30000;
  std::string body;
  for (int i = 0; i < kUsers; ++i) body += "user=u" + std::to_string(i) + ",level=viewer\n";
  body += "user=u7,level=administrator\n";
  auto users = parseAccountList(body);
  ASSERT_TRUE(users.isSuccess());
  ASSERT_EQ(users.value().size(), std::size_t(kUsers));
  // The repeated u7 changes the level in its first place, index 7, and adds no entry at the end.
  // The order of the list is therefore the order of first appearance.
  EXPECT_EQ(users.value()[7].second, "administrator");
}

class DeviceUsers : public MaintenanceTest {
 protected:
  void SetUp() override {
    // The override replaces the base's SetUp, so the base has to be called by hand, and first: the
    // record and the extra account build on it.
    MaintenanceTest::SetUp();
    storeRecord();
    accounts.levels["viewer"] = "viewer";
  }
  // These routes spell the parameter "ipAddress" with a capital A. `more` must already be
  // percent-encoded.
  Reply users(const std::string& route, const std::string& more) {
    return call("GET", "/api/" + route + "?ipAddress=" + address + "&mac=" + kMac + "&" + more);
  }
};

TEST_F(DeviceUsers, ListCreateUpdateDelete) {
  // The accounts become keys of the reply itself, next to "status", with the level as the value.
  EXPECT_EQ(get("deviceUsers").body, R"({"status":true,"admin":"administrator","viewer":"viewer"})");
  EXPECT_TRUE(camera.requests().back().headers.get("Content-Type")->starts_with("application/xml"));

  // Query separators in a value stay inside it: one account named "a&b c" comes to be.
  camera.clearRequests();
  EXPECT_EQ(users("createDeviceUser", "user=a%26b%20c&password=p%26q&level=viewer").body,
            R"({"status":true,"data":"OK\n"})");
  // Values are encoded one by one, while the "," and "=" between the fields stay plain because
  // they are the syntax of the account list.
  EXPECT_EQ(received(), Targets{"GET /kAPI/acctmgmt.cgi?action=create&user=a%26b%20c,password=p%26q,level=viewer"});
  EXPECT_EQ(accounts.levels.at("a&b c"), "viewer");
  // The name exists already and the camera refuses it. The reply is a bare false status without an
  // error text.
  EXPECT_EQ(users("createDeviceUser", "user=viewer&password=x&level=viewer").body, R"({"status":false})");
  EXPECT_EQ(users("deleteDeviceUser", "user=a%26b%20c").status, 200u);
  EXPECT_EQ(camera.requests().back().target, "/kAPI/acctmgmt.cgi?action=delete&user=a%26b%20c");
  EXPECT_FALSE(accounts.levels.contains("a&b c"));

  // enteredPassword has to equal the password in the stored record, here "vorpy", and not that of
  // the account being changed.
  EXPECT_EQ(users("updateDeviceUser", "user=viewer&password=v2&enteredPassword=vorpy&level=viewer").body,
            R"({"status":true,"data":"OK"})");
  EXPECT_EQ(record()->password, "vorpy");  // another user: the program's login stays
  EXPECT_EQ(users("updateDeviceUser", "user=admin&password=N3w&enteredPassword=vorpy&level=administrator").status, 200u);
  // admin is the login the program itself uses, so the record must follow the camera. With the old
  // password left in place, the next Digest login would fail.
  EXPECT_EQ(record()->password, "N3w");
  EXPECT_EQ(get("deviceUsers").status, 200u);  // and the camera takes the new one

  EXPECT_EQ(users("deleteDeviceUser", "user=viewer").body, R"({"status":true,"data":"OK\n"})");
  EXPECT_FALSE(accounts.levels.contains("viewer"));
}

TEST_F(DeviceUsers, RefusalsBeforeAndAfterSending) {
  // The comparison is case-sensitive: "Vorpy" is not "vorpy".
  Reply mismatch = users("updateDeviceUser", "user=viewer&password=v2&enteredPassword=Vorpy&level=viewer");
  EXPECT_EQ(mismatch.body, R"({"status":false,"error":"Password mismatch"})");
  // Deleting the account of the stored login would shut the program out of the camera, so this is
  // refused without asking the camera.
  Reply current = users("deleteDeviceUser", "user=admin");
  EXPECT_EQ(current.body, R"({"status":false,"error":"Current User"})");
  EXPECT_EQ(camera.requestCount(), 0u);
  EXPECT_EQ(users("deleteDeviceUser", "user=Admin").status, 200u);  // another name to the camera

  // This one does reach the camera, which knows no such user; its refusal becomes "Operation
  // Failed".
  EXPECT_EQ(users("updateDeviceUser", "user=nobody&password=v2&enteredPassword=vorpy&level=viewer").body,
            R"({"status":false,"error":"Operation Failed"})");
  // With an HTTP error status the camera's page is passed on in the error text, right after the
  // colon.
  camera.setFault("/kAPI/acctmgmt.cgi", Fault{.status = 403, .body = "Forbidden page"});
  EXPECT_EQ(users("updateDeviceUser", "user=viewer&password=v2&enteredPassword=vorpy&level=viewer").body,
            R"({"status":false,"error":"Failed to fetch data:Forbidden page"})");
  EXPECT_THROW(users("createDeviceUser", "user=a&password=b"), MissingParameter);
}

// A camera that decodes the account field list before it splits it at "," and "=" would read an
// extra field from such a value, so none is sent.
TEST_F(DeviceUsers, FieldSeparatorsInANameOrPasswordAreRefused) {
  const std::string at = "?ipAddress=" + address + "&mac=" + kMac + "&";
  // Each target carries an encoded "," or "=" in a name, a password or a level.
  // "viewer%2Cpassword%3Dq" decodes to "viewer,password=q", which would read as a second password
  // field.
  for (const std::string& target : {
           "/api/createDeviceUser" + at + "user=a%2Cb&password=p&level=viewer",
           "/api/createDeviceUser" + at + "user=a&password=p%3Dq&level=viewer",
           "/api/createDeviceUser" + at + "user=a&password=p&level=viewer%2Cpassword%3Dq",
           "/api/updateDeviceUser" + at + "user=admin&password=N3w%2Clevel%3Dviewer&enteredPassword=vorpy&level=administrator",
           "/api/updateDeviceUser" + at + "user=admin%3D&password=N3w&enteredPassword=vorpy&level=administrator",
           "/api/updateDeviceUser" + at + "user=admin&password=N3w&enteredPassword=vorpy&level=administrator%2Cpassword%3Dx",
           "/api/deleteDeviceUser" + at + "user=admin%2Cx",
           "/api/createUserCredential?ipAddress=" + address + "&user=ops&password=S%2Cx",
           "/api/createUserCredential?ipAddress=" + address + "&user=o%3Dps&password=Sx",
       }) {
    EXPECT_EQ(call("GET", target).body, R"({"status":false,"error":"Invalid parameter"})") << target;
  }
  EXPECT_EQ(camera.requestCount(), 0u);
  // Two of the refused updates name admin, the program's own login, with a new password. A record
  // changed before the check would no longer match the camera.
  EXPECT_EQ(record()->password, "vorpy");
}

TEST_F(DeviceUsers, AnAdministratorForAnAddressUsesTheRecordAtThatAddress) {
  // The query has no MAC, so the record is found by the address alone. The level is not a
  // parameter either: the route sends administrator.
  Reply created = call("GET", "/api/createUserCredential?ipAddress=" + address + "&user=ops&password=S%26x");
  EXPECT_EQ(created.body, R"({"status":true})");
  EXPECT_EQ(received(), Targets{"GET /kAPI/acctmgmt.cgi?action=create&user=ops,password=S%26x,level=administrator"});
  EXPECT_EQ(call("GET", "/api/createUserCredential?ipAddress=" + address + "&user=ops&password=y").body,
            R"({"status":false})");

  camera.clearRequests();
  // No record is stored for the first address, and the second is a name and not an IP literal.
  // Both end in the same exception, before anything is sent.
  EXPECT_THROW(call("GET", "/api/createUserCredential?ipAddress=127.0.0.254&user=a&password=b"), CustomError);
  EXPECT_THROW(call("GET", "/api/createUserCredential?ipAddress=cam.example&user=a&password=b"), CustomError);
  EXPECT_EQ(camera.requestCount(), 0u);
}

}  // namespace
}  // namespace cvm::test
