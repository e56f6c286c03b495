// Movement, friendly name and group routes end to end against the fake camera.
#include "video/camera_control_fixture.hpp"
#include "video/camera_control_routes.hpp"

namespace cvm::test {
namespace {

const std::string kMove = "/kAPI/ptzfi.cgi?action=ContinuousMove&";

class GeneralRoutes : public CameraControlBed {
 protected:
  void SetUp() override {
    CameraControlBed::SetUp();
    registerCameraControlRoutes(table);
    camera.setCanned("/kAPI/ptzfi.cgi", cameraText("Pan = 1\r\nTilt=2\n\nnote=a=b\nPan=3\n"));
  }
  void setGroup(std::optional<std::string> group) {
    auto r = record();
    r->grouping = std::move(group);
    loop.onLoop(PreferenceHelper::saveCameraAuthorization(r));
  }
};

TEST_F(GeneralRoutes, MovementGoesWhereEachRouteSays) {
  // The record says HTTPS on 443 at the camera's address; the rotation goes to the address of the
  // request, the pan/tilt/zoom speeds to the record's.
  storeRecord(address, 1);
  setGroup("Lobby");
  struct Case {
    const char* path;
    const char* query;
    std::string ip;
    std::string request;
    const char* reply;
  } cases[] = {
      {"/api/ptrRotateStop", "", address, kMove + "lensrotatesp=0&ImageSourceId=1&RegionId=1",
       R"({"status":true,"Pan":"3","Tilt":"2"})"},
      {"/api/ptrRightLeftRotate", "rotate=-5", address, kMove + "lensrotatesp=-5&ImageSourceId=1&RegionId=1",
       R"({"status":true,"Pan":"3","Tilt":"2"})"},
      {"/api/ptrRightLeftRotate", "rotate=%2B12", address, kMove + "lensrotatesp=12&ImageSourceId=1&RegionId=1",
       R"({"status":true,"Pan":"3","Tilt":"2"})"},
      {"/api/ptzControl", "pan=-1.5&tilt=0&zoom=a%26b", elsewhere, kMove + "pansp=-1.5&tiltsp=0&zoomsp=a%26b&ImageSourceId=1",
       R"({"status":true,"Pan":"3","Tilt":"2","groupingName":"Lobby"})"},
  };
  for (const auto& c : cases) {
    clear();
    Reply reply = get(c.path, c.query, c.ip);
    EXPECT_EQ(reply.status, 200u) << c.path;
    EXPECT_EQ(reply.body, c.reply) << c.path;
    EXPECT_EQ(received(), std::vector<std::string>{"https " + c.request}) << c.path;
  }
}

TEST_F(GeneralRoutes, MovementFailures) {
  storeRecord(address, 1);
  clear();
  for (const char* bad : {"rotate=left", "rotate=1.5", "rotate=99999999999", "rotate="})
    EXPECT_ANY_THROW(get("/api/ptrRightLeftRotate", bad)) << bad;
  EXPECT_THROW(send(std::string("/api/ptzControl?mac=") + kMac + "&pan=1&tilt=1&zoom=1"), MissingParameter);
  EXPECT_EQ(camera.requestCount(), 0u);

  // An error page in a 200 reply fails every movement route, also the one whose reply is not checked
  // for errors otherwise.
  camera.setCanned("/kAPI/ptzfi.cgi", cameraText("Error 400: speed out of range\n"));
  for (const char* path : {"/api/ptrRotateStop", "/api/ptzControl"}) {
    Reply reply = get(path, "pan=1&tilt=1&zoom=1");
    EXPECT_EQ(reply.status, 500u) << path;
    EXPECT_EQ(reply.body, R"({"status":false,"error":"Invalid data"})") << path;
  }
  // One authentication test for the request's address and one for the record's.
  storeRecord(address, 1, std::nullopt, "wrong");
  for (const char* path : {"/api/ptrRotateStop", "/api/ptzControl"})
    EXPECT_EQ(get(path, "pan=1&tilt=1&zoom=1").body, R"({"status":false,"error":"Failed to fetch data: 401"})") << path;
}

TEST_F(GeneralRoutes, FriendlyNameAtTheRecordsAddress) {
  storeRecord(address, 0);
  setGroup("Lobby");
  camera.set("System.FriendlyName", "Gate 1");
  Reply read = get("/api/getProductName", "", elsewhere);
  EXPECT_EQ(read.body, R"({"status":true,"System.FriendlyName":"Gate 1","groupingName":"Lobby"})");
  EXPECT_EQ(received(), std::vector<std::string>{"http /kAPI/element.cgi?action=read&group=System.FriendlyName"});

  clear();
  Reply written = get("/api/updateProductName", "friendlyName=Yard%20East&groupingName=Yard", elsewhere);
  EXPECT_EQ(written.body, R"({"status":true,"System.FriendlyName":"Yard East","groupingName":"Yard"})");
  EXPECT_EQ(received(), std::vector<std::string>{"http /kAPI/element.cgi?action=update&System.FriendlyName=Yard%20East"});

  // The camera refuses the login: the group is stored all the same.
  storeRecord(address, 0, std::nullopt, "wrong");
  Reply refused = get("/api/updateProductName", "friendlyName=x&groupingName=Dock");
  EXPECT_EQ(refused.status, 500u);
  EXPECT_EQ(refused.body, R"({"status":false,"error":"Failed to fetch data: 401"})");
  EXPECT_EQ(record()->grouping, "Dock");

  // An error page in a 200 reply is a refusal too.
  storeRecord(address, 0);
  camera.setFault("/kAPI/element.cgi", withBody("[Error 500]: name too long\n"));
  EXPECT_EQ(get("/api/updateProductName", "friendlyName=x&groupingName=Dock").body,
            R"({"status":false,"error":"Invalid data"})");

  // Without a group the member is left out. (The fake camera took the name behind its error page.)
  camera.clearFaults();
  setGroup(std::nullopt);
  EXPECT_EQ(get("/api/getProductName").body, R"({"status":true,"System.FriendlyName":"x"})");
}

TEST_F(GeneralRoutes, GroupNames) {
  EXPECT_EQ(send("/api/getGroupNameList").body, R"({"status":true,"groupNameList":[]})");
  for (const char* name : {"Lobby", "Yard", "Lobby"})
    EXPECT_EQ(send(std::string("/api/saveGroupName?groupName=") + name).body, R"({"status":true})");
  EXPECT_EQ(send("/api/getGroupNameList").body, R"({"status":true,"groupNameList":["Lobby","Yard","Lobby"]})");

  // Without a record nothing is stored, and the route says so.
  Reply none = get("/api/updateIndividualGroupName", "groupingName=Lobby");
  EXPECT_EQ(none.status, 500u);
  EXPECT_EQ(none.body, R"({"status":false,"error":"No camera settings found"})");
  EXPECT_EQ(get("/api/getGroupName").body,
            std::string(R"({"status":false,"error":"Group name not found for MAC: )") + kMac + "\"}");

  storeRecord(address, 1);
  Reply noGroup = get("/api/getGroupName");
  EXPECT_EQ(noGroup.status, 200u);
  EXPECT_EQ(noGroup.body, std::string(R"({"status":false,"error":"Group name not found for MAC: )") + kMac + "\"}");
  EXPECT_EQ(get("/api/updateIndividualGroupName", "groupingName=").body,
            R"({"status":true,"groupingName":"","System.FriendlyName":"-"})");
  EXPECT_EQ(get("/api/getGroupName").body, R"({"status":true,"groupingName":"","System.FriendlyName":"-"})");
  EXPECT_EQ(record()->grouping, "");
  EXPECT_THROW(send(std::string("/api/getGroupName?mac=") + kMac), MissingParameter);
  EXPECT_EQ(camera.requestCount(), 0u);
}

}  // namespace
}  // namespace cvm::test
