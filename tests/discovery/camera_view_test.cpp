// The camera view's zoom, orientation, user-role and snapshot-address routes end to end against the
// fake camera, and the two readers of their replies.
#include "core/camera/auth_logging_http_client.hpp"
#include "discovery/camera_view.hpp"
#include "video/camera_control_fixture.hpp"

namespace cvm::test {
namespace {

// Drives the camera view routes with a stored camera record and compares both sides: the reply to
// the caller and the requests that reached the fake camera. The fixture adds these routes to the
// inherited bed's table. The tests prepare the record and the camera's answers first, then send a
// call, and clear the recorded requests wherever a later check must see just its own traffic. The
// last two tests call the reply readers directly, without a camera.
class CameraViewRoutes : public CameraControlBed {
 protected:
  void SetUp() override {
    CameraControlBed::SetUp();
    registerCameraViewRoutes(table);
  }
  // "<scheme> <user> <target>" of every authenticated request.
  std::vector<std::string> receivedBy() const {
    // Requests without an Authorization header, such as the first leg of a digest login, are
    // skipped, so a call that logs in on its second try counts once. The header has the same
    // "scheme key=value" form as a challenge, which is why the challenge parser can read the user
    // name from it.
    std::vector<std::string> out;
    for (const auto& r : camera.requests())
      if (auto a = r.headers.get("Authorization"))
        out.push_back((r.https ? "https " : "http ") + parseChallenges({std::string(*a)}).at(0).param("username").value_or("?") +
                      " " + r.target);
    return out;
  }
  Reply snapshot(const std::string& ip, const std::string& id) {
    return send("/api/getData/" + ip + "/" + kMac + "/" + id);
  }
};

TEST_F(CameraViewRoutes, ReadsAndUpdatesGoToTheRecordsAddress) {
  storeRecord(address, 1);
  // The blanks and the "\r" around the value must go, leaving "12", and "zoomer" must not be taken
  // for "zoom".
  camera.setCanned("/kAPI/ptzfi.cgi", cameraText("pan=1\n zoom = 12 \r\nzoomer=2\n"));
  camera.set("ImageSource.Sensor.Rotation", "OFF");
  camera.setValid("ImageSource.Sensor.Rotation", "OFF,90DEG");
  // Pairs are cut at "," and trimmed, so " level = Administrator" still counts. The note with its
  // two "=" and the piece after the last comma must not disturb the user and the level.
  camera.setCanned("/kAPI/acctmgmt.cgi", cameraText("user=admin, level = Administrator,note=a=b,\n"));
  struct Case {
    const char* path;
    const char* query;
    std::string request;  // what reached the camera
    const char* reply;
  } cases[] = {
      {"/api/camaraSettingZoomValue/", "imageSourceId=1", "/kAPI/ptzfi.cgi?action=Status&ImageSourceId=1",
       R"({"status":true,"zoom":"12"})"},
      {"/api/camaraSettingZoom/", "value=30&imageSourceId=2", "/kAPI/ptzfi.cgi?action=AbsoluteMove&zoom=30&ImageSourceId=2",
       R"({"status":true})"},
      {"/api/getFlipAndMirror/", "imageSourceId=1",
       "/kAPI/element.cgi?action=explain&group=ImageSource.Sensor.Rotation&ImageSourceId=1",
       R"({"status":true,"ImageSource.Sensor.Rotation":"OFF","ImageSource.Sensor.Rotation.Valid":"OFF,90DEG"})"},
      // Any value passes, unchecked, as one value.
      {"/api/camaraSetting/", "type=90deg%26x%3D1&imageSourceId=1",
       "/kAPI/element.cgi?action=update&ImageSource.Sensor.Rotation=90deg%26x%3D1&ImageSourceId=1",
       R"({"status":true})"},  // the echo holds "=" twice: the strict reading drops it
      {"/api/camaraSetting/", "type=90DEG&imageSourceId=1",
       "/kAPI/element.cgi?action=update&ImageSource.Sensor.Rotation=90DEG&ImageSourceId=1",
       R"({"status":true,"ImageSource.Sensor.Rotation":"90DEG"})"},
      {"/api/getUserRole/", "", "/kAPI/acctmgmt.cgi?action=read&user=admin",
       R"({"status":true,"user":"admin","level":"Administrator"})"},
  };
  for (const auto& c : cases) {
    clear();
    // The call names another address than the stored one, and the request must still arrive at the
    // record's address, over the record's scheme.
    Reply reply = get(c.path, c.query, elsewhere);
    EXPECT_EQ(reply.status, 200u) << c.path;
    EXPECT_EQ(reply.body, c.reply) << c.path;
    EXPECT_EQ(received(), std::vector<std::string>{"https " + c.request}) << c.path;
  }

  // Lines instead of pairs separated by ",": no user, no level; no zoom line: null.
  camera.setCanned("/kAPI/acctmgmt.cgi", cameraText("user=admin\nlevel=Administrator\n"));
  EXPECT_EQ(get("/api/getUserRole/").body, R"({"status":true,"user":null,"level":null})");
  camera.setCanned("/kAPI/ptzfi.cgi", cameraText("pan=1\n"));
  EXPECT_EQ(get("/api/camaraSettingZoomValue/", "imageSourceId=1").body, R"({"status":true,"zoom":null})");
}

TEST_F(CameraViewRoutes, ErrorsInsideA200ReplyAndRefusedLogins) {
  storeRecord(address, 0);
  struct Case {
    const char* path;
    const char* query;
    const char* reply;
  } cases[] = {
      {"/api/camaraSettingZoom/", "value=30&imageSourceId=1", R"({"status":false,"error":"Invalid data"})"},
      {"/api/camaraSettingZoomValue/", "imageSourceId=1", R"({"status":false,"error":"Invalid data"})"},
      {"/api/getUserRole/", "", R"({"status":false,"error":"Invalid data"})"},
  };
  // The camera's error text arrives as an ordinary reply body, so the routes have to recognise it
  // by its content and turn it into a 500.
  camera.setCanned("/kAPI/ptzfi.cgi", cameraText("Error 400: zoom out of range\n"));
  camera.setCanned("/kAPI/acctmgmt.cgi", cameraText("[Error 500]: no such user\n"));
  for (const auto& c : cases) {
    Reply reply = get(c.path, c.query);
    EXPECT_EQ(reply.status, 500u) << c.path;
    EXPECT_EQ(reply.body, c.reply) << c.path;
  }
  // An update quotes the camera's text in its error, including the trailing newline, which JSON
  // writes as \n.
  camera.setFault("/kAPI/element.cgi", withBody("Error 400: bad rotation\n"));
  EXPECT_EQ(get("/api/camaraSetting/", "type=X&imageSourceId=1").body,
            R"({"status":false,"error":"XML Parsing Error: Error 400: bad rotation\n"})");

  // The record now holds a password the camera does not accept, so the 401 comes from the camera
  // itself.
  storeRecord(address, 0, std::nullopt, "wrong");
  EXPECT_EQ(get("/api/getFlipAndMirror/", "imageSourceId=1").body, R"({"status":false,"error":"Failed to fetch data: 401"})");
}

TEST_F(CameraViewRoutes, MissingParameterOrRecordSendsNothing) {
  storeRecord(address, 1);
  EXPECT_THROW(get("/api/camaraSettingZoom/", "imageSourceId=1"), MissingParameter);
  EXPECT_THROW(send(std::string("/api/getUserRole/?mac=") + kMac), MissingParameter);
  // With the record gone there is no address or login to use. The kind of exception is left open
  // here.
  loop.onLoop(PreferenceHelper::deleteCameraAuthorization(kMac));
  EXPECT_ANY_THROW(get("/api/getFlipAndMirror/", "imageSourceId=1"));
  // Nothing is cleared between the calls, so this zero covers the three of them.
  EXPECT_EQ(camera.requestCount(), 0u);
}

TEST_F(CameraViewRoutes, SnapshotAddressOnTheSchemesOwnPort) {
  camera.set("Snapshot.2.URL", "http://cam/snap.jpg?size=2");
  const std::string target = "/kAPI/element.cgi?action=explain&group=Snapshot.2.URL";
  const char* found = R"({"status":true,"snapshot_url":"http://cam/snap.jpg?size=2"})";

  // Stored HTTPS on 8443: port 443. Stored HTTP on 8080: port 80 (the camera listens on both).
  storeRecord(address, 1, 8443);
  EXPECT_EQ(snapshot(address, "2").body, found);
  // The record is edited through r without storing it again, so the next call must already see
  // HTTP. The requests are not cleared in between, and the list below holds both calls in order.
  auto r = record();
  r->httpOrhttps = 0;
  r->httpPort = 8080;
  EXPECT_EQ(snapshot(address, "2").body, found);
  EXPECT_EQ(receivedBy(), (std::vector<std::string>{"https admin " + target, "http admin " + target}));

  // Without a record: HTTPS with the default camera login.
  loop.onLoop(PreferenceHelper::deleteCameraAuthorization(kMac));
  loop.onLoop(PreferenceHelper::write(PreferenceHelper::kFallbackCameraLogin, R"({"userName":"installer","password":"pw"})"));
  // The camera now takes the fallback login, so a found address shows that this login was used.
  camera.setUser("installer", "pw");
  clear();
  EXPECT_EQ(snapshot(address, "2").body, found);
  EXPECT_EQ(receivedBy(), std::vector<std::string>{"https installer " + target});

  // A record's login goes only to the record's own address.
  storeRecord(address, 1);
  // Cleared here so that the count at the end proves that neither the foreign address nor the host
  // name led to a request.
  clear();
  Reply moved = snapshot(elsewhere, "2");
  EXPECT_EQ(moved.status, 500u);
  EXPECT_EQ(moved.body,
            R"({"status":false,"error":"Unexpected error: )" + elsewhere + R"( is not the address stored for this camera"})");
  EXPECT_EQ(snapshot("cam.example", "2").body, R"({"status":false,"error":"Invalid parameter"})");
  EXPECT_EQ(camera.requestCount(), 0u);
}

TEST_F(CameraViewRoutes, SnapshotFailures) {
  storeRecord(address, 1);
  // An address of another scheme than HTTP gets the same answer as snapshot 3, for which no
  // address was set.
  camera.set("Snapshot.1.URL", "rtsp://cam/1");
  EXPECT_EQ(snapshot(address, "1").body, R"({"status":false,"error":"Snapshot URL not found or invalid"})");
  EXPECT_EQ(snapshot(address, "3").body, R"({"status":false,"error":"Snapshot URL not found or invalid"})");
  camera.setFault("/kAPI/element.cgi", withStatus(404));
  EXPECT_EQ(snapshot(address, "1").body, R"({"status":false,"error":"Failed to fetch snapshot metadata: 404"})");
  storeRecord(address, 1, std::nullopt, "wrong");
  EXPECT_EQ(snapshot(address, "1").body, R"({"status":false,"error":"Failed to fetch snapshot metadata: 401"})");
  // This comes last because the camera no longer answers afterwards. Only the start of the message
  // is compared, since the rest depends on how the connection fails.
  loop.onLoop(camera.stop());
  const std::string refused = snapshot(address, "1").body;
  EXPECT_TRUE(refused.starts_with(R"({"status":false,"error":"Unexpected error: )")) << refused;
}

// The value runs from the first "=" to the end of the line, with outer blanks and "\r" removed, so
// the "=" inside "?a=b" survives. The dot after the id keeps snapshot 22 apart from snapshot 2.
TEST(CameraViewReaders, SnapshotLine) {
  struct Case {
    std::string body, id;
    std::optional<std::string> url;
  } cases[] = {
      {"Snapshot.1.URL=x\n  Snapshot.2.URL=http://c/s.jpg?a=b  \r\n", "2", "http://c/s.jpg?a=b"},
      {"Snapshot.2.URL =http://c/s.jpg\n", "2", std::nullopt},  // a blank before "=" does not match
      {"Snapshot.2.URL=\nSnapshot.2.URL=http://later\n", "2", std::nullopt},  // the first match decides
      {"Snapshot.22.URL=http://c/22\n", "2", std::nullopt},
      {"Error 400: bad group", "2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(snapshotUrlOf(c.body, c.id), c.url) << c.body;
}

// A piece counts when it holds exactly one "=", and the two fields are read independently:
// "user=a=b,level=1" loses the user but keeps level 1, without its newline.
TEST(CameraViewReaders, UserRole) {
  struct Case {
    std::string body;
    std::optional<std::string> user, level;
  } cases[] = {
      {"user=op,level=Operator", "op", "Operator"},
      {" level = Viewer , user = v , user = w ", "w", "Viewer"},  // a later duplicate wins
      {"user=a=b,level=1\n", std::nullopt, "1"},
      {"user=op\nlevel=Operator", std::nullopt, std::nullopt},  // "op\nlevel" is one piece with two "="
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    UserRole role = readUserRole(c.body);
    EXPECT_EQ(role.user, c.user) << c.body;
    EXPECT_EQ(role.level, c.level) << c.body;
  }
}

}  // namespace
}  // namespace cvm::test
