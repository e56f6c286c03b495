// Counting, deleting and renaming camera groups across the stored camera records.
#include "bulk_fixture.hpp"
#include "core/camera/camera_records.hpp"
#include "core/settings/preference_helper.hpp"

namespace cvm::test {
namespace {

// This MAC and kMacC differ only in their last two digits, so a match on part of a key would mix
// up the two cameras.
constexpr const char* kMacA = "00:11:22:33:44:55";
// The mixed case has to survive: the delete and rename replies list this key letter for letter as
// it was stored.
constexpr const char* kMacB = "aa:BB:cc:DD:ee:FF";
constexpr const char* kMacC = "00:11:22:33:44:66";

// Each test prepares the settings in one of two ways. saveCamera() goes through the typed record
// and so also fills the camera cache, while store().writeNow() puts raw text under a key, which
// allows shapes the typed record would not write. The tests then post to a route and compare the
// stored text, because what happens to the two kinds of record differs.
class GroupNameTest : public BulkRoutesTest {
 protected:
  // A camera record as the application stores it, with a login held in memory.
  void saveCamera(const std::string& mac, std::optional<std::string> grouping) {
    auto record = std::make_shared<CameraAuthorization>("10.0.0.5", mac, "pw", "admin");
    record->grouping = std::move(grouping);
    // The save is a task for the loop, so the test's thread hands it over there instead of
    // awaiting it.
    loopThread.onLoop(PreferenceHelper::saveCameraAuthorization(record));
  }
  // A missing key reads as "<absent>", which is not JSON, so a lost record makes the parse throw
  // instead of passing for a null value.
  static Json storedJson(const std::string& key) { return Json::parse(stored(key)); }
  static Json group(const std::string& name) { return {{"groupName", name}}; }
  Reply count(const std::string& name) { return post("deleteGroupCount", group(name).dump()); }
};

// Two of the eight entries count: kMacA by its "grouping" and kMacB by its "group". The others
// fail on the value or on the key.
TEST_F(GroupNameTest, CountLooksAtGroupAndGroupingOfCameraRecordsOnly) {
  saveCamera(kMacA, "Lobby");
  store().writeNow(kMacB, R"({"group":"Lobby"})");
  // "grouping" must be the name itself; a list that contains the name does not match, and "group"
  // names another group here.
  store().writeNow(kMacC, R"({"group":"Yard","grouping":["Lobby"]})");
  // Text that does not parse, or parses to something other than an object, is passed over and does
  // not fail the count.
  store().writeNow("00:11:22:33:44:77", "not json");
  store().writeNow("00:11:22:33:44:88", R"(["Lobby"])");
  store().writeNow("weeklyTasks", R"({"group":"Lobby"})");
  store().writeNow("port", R"({"grouping":"Lobby"})");
  // One digit short of a MAC, so the key is not taken for a camera although its value would match.
  store().writeNow("00:11:22:33:44:5", R"({"group":"Lobby"})");

  Reply two = count("Lobby");
  EXPECT_EQ(two.status, 200u);
  EXPECT_EQ(two.body, R"({"status":true,"affectedCount":2})");
  // Group names are compared case by case: "lobby" is not "Lobby".
  EXPECT_EQ(count("lobby").body, R"({"status":true,"affectedCount":0})");
  EXPECT_EQ(stored("weeklyTasks"), R"({"group":"Lobby"})");

  // This route lets a bad body escape as an exception, whereas the delete and rename routes turn
  // one into a JSON error reply.
  for (const char* body : {"", "[]", R"({"groupName":1})", R"({"name":"Lobby"})"}) {
    EXPECT_ANY_THROW(post("deleteGroupCount", body)) << body;
  }
}

TEST_F(GroupNameTest, DeleteClearsTheGroupEverywhereAndItsFirstListEntry) {
  saveCamera(kMacA, "Lobby");
  store().writeNow(kMacB, R"({"group":"Lobby","note":1})");  // not a camera record
  saveCamera(kMacC, "Yard");
  store().writeNow("port", R"({"group":"Lobby"})");
  // The name stands twice in the list. One delete takes the first, leaving ["Yard","Lobby"], and
  // deleting "Yard" later leaves ["Lobby"].
  store().writeNow("groupNameList", R"(["Lobby","Yard","Lobby"])");

  Reply deleted = post("deleteGroupName", group("Lobby").dump());
  EXPECT_EQ(deleted.status, 200u);
  EXPECT_EQ(deleted.body, std::string(R"({"status":true,"message":"deleted","affectedCount":2,"affectedMacs":[")") +
                              kMacA + R"(",")" + kMacB + R"("]})");
  // A full camera record is rewritten by its typed writer, which has "grouping" but no "group"
  // member.
  Json camera = storedJson(kMacA);
  EXPECT_TRUE(camera["grouping"].is_null());
  EXPECT_FALSE(camera.contains("group"));
  EXPECT_EQ(CameraAuthManager::getCamera(kMacA)->userName, "admin");  // the cached login stays
  EXPECT_FALSE(CameraAuthManager::getCamera(kMacA)->grouping);
  // An object that is no camera record is edited in place: "note" stays, "group" keeps its
  // position, and the "grouping" it lacked is added at the end as null.
  EXPECT_EQ(stored(kMacB), R"({"group":null,"note":1,"grouping":null})");
  EXPECT_EQ(storedJson(kMacC)["grouping"], "Yard");
  EXPECT_EQ(stored("port"), R"({"group":"Lobby"})");
  EXPECT_EQ(stored("groupNameList"), R"(["Yard","Lobby"])");

  // A name that no camera and no list entry has is still a success, with zero counts.
  EXPECT_EQ(post("deleteGroupName", group("Gate").dump()).body,
            R"({"status":true,"message":"deleted","affectedCount":0,"affectedMacs":[]})");
  EXPECT_EQ(post("deleteGroupName", group("Yard").dump()).body,
            std::string(R"({"status":true,"message":"deleted","affectedCount":1,"affectedMacs":[")") + kMacC + R"("]})");
  EXPECT_EQ(stored("groupNameList"), R"(["Lobby"])");
}

TEST_F(GroupNameTest, RenameMovesCamerasAndAppendsANewName) {
  saveCamera(kMacA, "Lobby");
  store().writeNow(kMacB, R"({"grouping":"Lobby"})");
  store().writeNow("groupNameList", R"(["Lobby"])");
  // kMacC has no stored record in this test, and it stands between two that do.
  const std::string body = Json{{"groupName", "Gate"}, {"macList", {kMacA, kMacC, kMacB}}}.dump();

  Reply renamed = post("bulkGroupRename", body);
  EXPECT_EQ(renamed.status, 200u);
  // updatedCount covers the two stored records, while updatedDevices repeats the requested list in
  // its order, kMacC included.
  EXPECT_EQ(renamed.body, std::string(R"({"status":true,"message":"2 devices updated","updatedCount":2,)") +
                              R"("newGroupName":"Gate","updatedDevices":[")" + kMacA + R"(",")" + kMacC + R"(",")" +
                              kMacB + R"("]})");
  EXPECT_EQ(storedJson(kMacA)["grouping"], "Gate");
  EXPECT_FALSE(storedJson(kMacA).contains("group"));
  EXPECT_EQ(CameraAuthManager::getCamera(kMacA)->grouping, "Gate");
  // A raw object gets the new name under "group" alone; its old "grouping" is left as it was.
  EXPECT_EQ(stored(kMacB), R"({"grouping":"Lobby","group":"Gate"})");
  // A rename does not create a record for an unknown MAC.
  EXPECT_EQ(stored(kMacC), "<absent>");
  EXPECT_EQ(stored("groupNameList"), R"(["Lobby","Gate"])");

  // Repeating the rename counts both cameras again, though they are already in "Gate", but adds no
  // second list entry.
  EXPECT_NE(post("bulkGroupRename", body).body.find(R"("message":"2 devices updated")"), std::string::npos);
  EXPECT_EQ(stored("groupNameList"), R"(["Lobby","Gate"])");
  Reply one = post("bulkGroupRename", Json{{"groupName", "Lobby"}, {"macList", {kMacA}}}.dump());
  EXPECT_NE(one.body.find(R"("message":"1 devices updated","updatedCount":1)"), std::string::npos);
  // An empty macList is valid and still appends the new name, so a group can be listed without
  // cameras.
  Reply none = post("bulkGroupRename", Json{{"groupName", "Dock"}, {"macList", Json::array()}}.dump());
  EXPECT_EQ(none.body, R"({"status":true,"message":"0 devices updated","updatedCount":0,"newGroupName":"Dock",)"
                       R"("updatedDevices":[]})");
  EXPECT_EQ(stored("groupNameList"), R"(["Lobby","Gate","Dock"])");
}

TEST_F(GroupNameTest, RefusalsAnswerAnErrorMessage) {
  saveCamera(kMacA, "Lobby");
  store().writeNow("port", "8084");
  // Taken before the loop to show that the whole list is checked before the first write: one
  // refused body names this valid camera ahead of "port", and the camera must stay unchanged.
  const std::string before = stored(kMacA);
  const std::pair<std::string, std::string> cases[] = {
      {"deleteGroupName", "not json"},
      {"deleteGroupName", R"({"groupName":null})"},
      {"bulkGroupRename", R"(["Gate"])"},
      {"bulkGroupRename", R"({"groupName":"Gate"})"},
      {"bulkGroupRename", R"({"groupName":"Gate","macList":"00:11:22:33:44:55"})"},
      {"bulkGroupRename", R"({"groupName":"Gate","macList":["00:11:22:33:44:55",7]})"},
      // Only camera records can be renamed: a settings key of another kind refuses the whole list.
      {"bulkGroupRename", R"({"groupName":"Gate","macList":["00:11:22:33:44:55","port"]})"},
      {"bulkGroupRename", R"({"groupName":"Gate","macList":["00-11-22-33-44-55"]})"},
  };
  for (const auto& [route, body] : cases) {
    Reply refused = post(route, body);
    EXPECT_EQ(refused.status, 500u) << body;
    EXPECT_EQ(refused.headers.get("Content-Type"), "application/json");
    Json reply = Json::parse(refused.body);
    EXPECT_EQ(reply["status"], "error") << body;
    EXPECT_TRUE(reply["message"].is_string() && !reply["message"].get<std::string>().empty()) << body;
  }
  EXPECT_EQ(stored(kMacA), before);
  EXPECT_EQ(stored("port"), "8084");
  // A refused rename must not leave its new name in the list either.
  EXPECT_EQ(stored("groupNameList"), "<absent>");
}

TEST_F(GroupNameTest, FailuresAfterRecordsChangedKeepThoseChanges) {
  saveCamera(kMacA, "Lobby");
  // The key is a proper MAC, so it passes the check of the list, but its array value cannot take a
  // group. The failure therefore comes after kMacA has been written, and nothing is rolled back.
  store().writeNow(kMacB, "[1]");
  Reply rename = post("bulkGroupRename", Json{{"groupName", "Gate"}, {"macList", {kMacA, kMacB}}}.dump());
  EXPECT_EQ(rename.status, 500u);
  EXPECT_EQ(Json::parse(rename.body)["status"], "error");
  EXPECT_EQ(storedJson(kMacA)["grouping"], "Gate");

  // The delete clears the cameras before it touches the name list, so a list of the wrong shape
  // fails the request with kMacA already cleared and is itself left as it was.
  store().writeNow("groupNameList", R"({"Gate":1})");
  Reply deleted = post("deleteGroupName", group("Gate").dump());
  EXPECT_EQ(deleted.status, 500u);
  EXPECT_EQ(Json::parse(deleted.body)["status"], "error");
  EXPECT_TRUE(storedJson(kMacA)["grouping"].is_null());
  EXPECT_EQ(stored("groupNameList"), R"({"Gate":1})");
}

}  // namespace
}  // namespace cvm::test
