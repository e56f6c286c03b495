// Security commissioning against the fake camera: the requests in order, the login the program keeps,
// and the profile name, for each path through it.
#include "maintenance/maintenance_fixture.hpp"

namespace cvm::test {
namespace {

using Targets = std::vector<std::string>;

// This is the first request of a commissioning whose arguments are accepted. The tests compare it
// as whole text, so the order of the groups counts too. Its System.ConfigurationStatus answer
// decides the path: at "0" the device ID and a final status update are sent, at "1" both are left
// out.
const std::string kStateRead =
    "GET /kAPI/element.cgi?action=read&group=Network.Https.Enabled&group=Network.Http.Enabled"
    "&group=Security.OnvifUserAuthentication&group=Security.OnvifDiscovery&group=Security.SessionAuthentication"
    "&group=Security.Mode&group=System.ConfigurationStatus";
// The pairs are pasted in as they stand, so a caller writes them as they appear on the wire:
// percent-encoded, and joined with "&" when one request sets several.
std::string update(const std::string& pairs) { return "GET /kAPI/element.cgi?action=update&" + pairs; }

class SecurityCommissioning : public MaintenanceTest {
 protected:
  // The base fixture is set up first, then each test starts from a stored login and an
  // unconfigured camera: discovery off, HTTP only, level Standard. A Standard run therefore has a
  // real change to make to discovery and HTTPS.
  void SetUp() override {
    MaintenanceTest::SetUp();
    storeRecord();
    camera.set("System.ConfigurationStatus", "0");
    camera.set("Security.OnvifDiscovery", "0");
    camera.set("Network.Http.Enabled", "1");
    camera.set("Network.Https.Enabled", "0");
    camera.set("Security.Mode", "Standard");
  }
  // The arguments go into the query unescaped, so callers pass them percent-encoded. The default
  // profile "Site%20A" is expected back as "Site A".
  Reply commission(const std::string& user, const std::string& password, const std::string& level,
                   const std::string& profile = "Site%20A") {
    return get("updateSecurity", "userName=" + user + "&password=" + password + "&securityLevel=" + level +
                                     "&hostid=H-1&securityProfile=" + profile);
  }
};

TEST_F(SecurityCommissioning, StandardChangesTheLoginUsersPassword) {
  Reply reply = commission("admin", "N3w%26pw%20x", "Standard");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"status":true,"data":"OK\n"})");
  // The order is part of the check. The configuration status is written last, after the password
  // change, so a run that stops earlier has not yet marked the camera as configured.
  EXPECT_EQ(received(), (Targets{kStateRead, update("System.DeviceID=H-1"), update("Security.OnvifDiscovery=1"),
                                 update("Network.Http.Enabled=1&Network.Https.Enabled=1"),
                                 update("Security.Mode=Standard"),
                                 "GET /kAPI/acctmgmt.cgi?action=update&user=admin,password=N3w%26pw%20x,level=administrator",
                                 update("System.ConfigurationStatus=1")}));
  EXPECT_EQ(record()->userName, "admin");
  // The request carries the password encoded, the record holds it decoded: "N3w%26pw%20x" on the
  // wire is "N3w&pw x" here. An encoded text in the record would be the wrong password at the next
  // login.
  EXPECT_EQ(record()->password, "N3w&pw x");
  EXPECT_EQ(record()->securityProfile, "Site A");
  EXPECT_EQ(get("getSecurityProfile").body, R"({"status":true,"securityProfileName":"Site A"})");
}

TEST_F(SecurityCommissioning, EnhancedCreatesTheUserOrChangesAListedOne) {
  Reply created = commission("ops", "S3cret", "Enhanced");
  EXPECT_EQ(created.body, R"({"status":true})");
  // The account list is read first because it decides between creating and changing. The new user
  // is created before admin is deleted, so a refused creation leaves the old login in place.
  EXPECT_EQ(received(), (Targets{kStateRead, update("System.DeviceID=H-1"), "GET /kAPI/acctmgmt.cgi?action=read",
                                 "GET /kAPI/acctmgmt.cgi?action=create&user=ops,password=S3cret,level=administrator",
                                 "GET /kAPI/acctmgmt.cgi?action=delete&user=admin", update("Security.Mode=Enhanced"),
                                 update("System.ConfigurationStatus=1")}));
  // The stored login has to move to the new user, since the admin account it named is gone from
  // the camera.
  EXPECT_EQ(record()->userName, "ops");
  EXPECT_EQ(accounts.levels, (std::map<std::string, std::string>{{"ops", "administrator"}}));

  // Listed by exact name: its password is changed. The camera is configured by now.
  camera.clearRequests();
  // This run builds on the state the first one left: ops is listed, admin is deleted and the
  // status is "1". Hence no device ID, no deletion and no status update are expected.
  Reply changed = commission("ops", "0ther", "Enhanced", "B");
  EXPECT_EQ(changed.body, R"({"status":true,"data":"OK\n"})");
  EXPECT_EQ(received(), (Targets{kStateRead, "GET /kAPI/acctmgmt.cgi?action=read",
                                 "GET /kAPI/acctmgmt.cgi?action=update&user=ops,password=0ther,level=administrator",
                                 update("Security.Mode=Enhanced")}));
  EXPECT_EQ(record()->password, "0ther");
  EXPECT_EQ(record()->securityProfile, "B");

  // "op" is part of "ops" but not listed: it is created.
  camera.clearRequests();
  EXPECT_EQ(commission("op", "Xy1", "Enhanced").status, 200u);
  // Index 2 is the request after the state read and the account list, where the choice between
  // create and update shows.
  EXPECT_EQ(received().at(2), "GET /kAPI/acctmgmt.cgi?action=create&user=op,password=Xy1,level=administrator");
}

TEST_F(SecurityCommissioning, AStepTheCameraRefusesLeavesLevelStatusAndProfileUnset) {
  // Both cases share the first four requests: state read, device ID, account list, creation. The
  // member "after" holds only what may follow them, which is nothing once the creation is refused.
  struct Case {
    const char* name;
    bool refuseCreate, refuseDelete;
    std::string error;
    Targets after;  // what reached the camera after the creation
  } cases[] = {
      {"creation refused", true, false, "Invalid data format: Non 200 error", {}},
      {"deletion refused", false, true, "Invalid data", {"GET /kAPI/acctmgmt.cgi?action=delete&user=admin"}},
  };
  for (const auto& c : cases) {
    // Both switches are set on each pass, so the refusal of the first case does not carry over
    // into the second.
    accounts.refuseCreate = c.refuseCreate;
    accounts.refuseDelete = c.refuseDelete;
    storeRecord();
    camera.clearRequests();
    Reply reply = commission("ops", "S3cret", "Enhanced");
    EXPECT_EQ(reply.status, 500u) << c.name;
    EXPECT_EQ(reply.body, R"({"status":false,"error":")" + c.error + R"("})") << c.name;
    Targets targets = received();
    // This has to stop the test, because targets[3] and begin() + 4 below would reach outside a
    // shorter list.
    ASSERT_GE(targets.size(), 4u) << c.name;
    EXPECT_EQ(targets[3], "GET /kAPI/acctmgmt.cgi?action=create&user=ops,password=S3cret,level=administrator");
    EXPECT_EQ(Targets(targets.begin() + 4, targets.end()), c.after) << c.name;
    EXPECT_FALSE(record()->securityProfile.has_value()) << c.name;
    EXPECT_EQ(camera.value("System.ConfigurationStatus"), "0") << c.name;
    EXPECT_EQ(camera.value("Security.Mode"), "Standard") << c.name;
  }
}

TEST_F(SecurityCommissioning, AConfiguredCameraWithTheSameLoginOnlyTakesTheProfileName) {
  camera.set("System.ConfigurationStatus", "1");
  // The record starts with the password "vorpy". After this call it holds "Vorpy2", so the two
  // calls below give exactly the stored login.
  EXPECT_EQ(commission("admin", "Vorpy2", "Standard").status, 200u);  // changes the password first
  camera.clearRequests();
  EXPECT_EQ(commission("admin", "Vorpy2", "Enhanced", "C").body, R"({"status":true})");
  EXPECT_EQ(commission("admin", "Vorpy2", "Enhanced", "C").body,
            R"({"status":false,"error":"Sorry! Profile Already Updated"})");
  // One state read for each of the two calls: the repeated name is refused only after the camera
  // was asked, and the level Enhanced is not sent at all.
  EXPECT_EQ(received(), (Targets{kStateRead, kStateRead}));
  EXPECT_EQ(record()->securityProfile, "C");
}

TEST_F(SecurityCommissioning, RefusedArgumentsSendNothing) {
  const std::string nullText = R"({"status":false,"error":"Invalid data format: Parameter should not be null"})";
  // Empty and absent arguments get the same text. The first query leaves nothing out: its password
  // is the one the record already holds, and it is answered the same way.
  for (const char* query : {"userName=admin&password=vorpy&securityLevel=Standard&hostid=H&securityProfile=P",
                            "userName=admin&password=&securityLevel=Standard&hostid=H&securityProfile=P",
                            "userName=&password=x1&securityLevel=Enhanced&hostid=H&securityProfile=P",
                            "userName=admin&password=x1&securityLevel=Standard&securityProfile=P",
                            "password=x1&securityLevel=Standard&hostid=H&securityProfile=P"})
    EXPECT_EQ(get("updateSecurity", query).body, nullText) << query;
  // A "," or "=" would add a field to the account field list of a camera that decodes first.
  for (const char* query : {"userName=admin&password=N3w%2Clevel%3Dviewer&securityLevel=Standard&hostid=H&securityProfile=P",
                            "userName=ops%3D&password=x1&securityLevel=Enhanced&hostid=H&securityProfile=P",
                            "userName=ops&password=x%3D1&securityLevel=Enhanced&hostid=H&securityProfile=P"})
    EXPECT_EQ(get("updateSecurity", query).body, R"({"status":false,"error":"Invalid parameter"})") << query;
  // The count covers both loops, so not even the state read goes out for these queries.
  EXPECT_EQ(camera.requestCount(), 0u);
  EXPECT_EQ(record()->password, "vorpy");

  // A level that is neither: the host identifier has gone out by then.
  EXPECT_EQ(commission("admin", "x1", "standard").body,
            R"({"status":false,"error":"Invalid data format: Invalide Security level selected"})");
  // Levels are compared with their case: "standard" is not "Standard". No clearing is needed
  // before this, as the queries above sent nothing.
  EXPECT_EQ(received(), (Targets{kStateRead, update("System.DeviceID=H-1")}));
  EXPECT_FALSE(record()->securityProfile.has_value());

  // These two use call() with a full path to control the mac themselves: first none, then one that
  // has no stored record. Each has its own error text.
  EXPECT_EQ(call("GET", "/api/getSecurityProfile").body,
            R"({"status":false,"error":"Invalid data format: mac address not available"})");
  EXPECT_EQ(call("GET", "/api/getSecurityProfile?mac=02:00:00:00:00:09").body,
            R"({"status":false,"error":"Invalid data format: camera authorization not available"})");

  // Standard changes the password of the user that the program logs in with: that name must fit too.
  storeRecord(0, "ad,min");
  // The level case above left two requests, which would spoil the count below. The given name
  // "ops" is harmless here; the stored "ad,min" would end the user field at its comma.
  camera.clearRequests();
  EXPECT_EQ(commission("ops", "x1", "Standard").body, R"({"status":false,"error":"Invalid parameter"})");
  EXPECT_EQ(camera.requestCount(), 0u);
}

}  // namespace
}  // namespace cvm::test
