// Tool users and security profiles through their routes, on a store opened as at the first start.
#include <fcntl.h>
#include "util/digest.hpp"
#include <sys/file.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "util/base64.hpp"
#include "core/routes/route_table.hpp"
#include "core/settings/settings_store.hpp"
#include "projects/account_crypto.hpp"
#include "projects/projects_routes.hpp"
#include "projects/security_profile.hpp"
#include "projects/store_fixture.hpp"
#include "projects/tool_auth.hpp"

namespace cvm::test {
namespace {

namespace fs = std::filesystem;

std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

class AccountsTest : public testing::Test {
 protected:
  TempHome home;
  RouteTable table;

  AccountsTest() {
    closeProjectRecordStores();
    registerProjectsRoutes(table);
    start();
  }
  ~AccountsTest() override { closeProjectRecordStores(); }

  void start() { runTask(openProjectRecordStores()); }
  void restart() {
    closeProjectRecordStores();
    start();
  }
  Reply get(const std::string& target) {
    Request r;
    r.method = "GET";
    r.setTarget(target);
    return runTask(table.dispatch(r));
  }
  Json json(const std::string& target) {
    Reply reply = get(target);
    EXPECT_EQ(reply.status, 200u) << target;
    return Json::parse(reply.body);
  }
  static fs::path folder() { return ToolAuthService::recordStoreFolder(); }
};

TEST_F(AccountsTest, TheFirstStartSeedsAdminAndTheDefaultProfile) {
  EXPECT_EQ(json("/api/getToolUsers").dump(),
            R"({"status":true,"userData":[{"username":"admin","password":")" + sha256Hex("vorpy") +
                R"(","role":"Admin"}]})");
  EXPECT_EQ(json("/api/getToolUserRole?username=admin").dump(), R"({"status":true,"index":0,"role":"Admin"})");
  EXPECT_EQ(json("/api/getSecurityProfileData").dump(),
            R"({"status":true,"securityProfileData":[{"profile":"CORVANE Default","hostId":"","userType":"Default",)"
            R"("userName":"admin","password":"vorpy","selectedProtocol":"","httpPortValue":"","httpsPortValue":"",)"
            R"("selectedDate":"","selectedTime":""}]})");
  EXPECT_TRUE(fs::exists(folder() / "cameradetailsbox.box"));
  EXPECT_TRUE(fs::exists(folder() / "securityprofilebox.box"));
}

TEST_F(AccountsTest, LoginComparesNamesExactly) {
  const std::pair<const char*, const char*> cases[] = {
      {"username=admin&password=vorpy", R"({"status":true,"message":"Login Successfully"})"},
      {"username=nobody&password=vorpy", R"({"status":false,"error":"Invalid username"})"},
      {"username=Admin&password=vorpy", R"({"status":false,"error":"Invalid username"})"},
      {"username=+admin&password=vorpy", R"({"status":false,"error":"Invalid username"})"},
      {"username=&password=", R"({"status":false,"error":"Invalid username"})"},
      {"username=admin&password=Vorpy", R"({"status":false,"error":"Incorrect password"})"},
  };
  for (const auto& [query, reply] : cases) EXPECT_EQ(json(std::string("/api/toolAuth?") + query).dump(), reply) << query;
}

TEST_F(AccountsTest, UserChanges) {
  const auto box = folder() / "cameradetailsbox.box";
  EXPECT_EQ(json("/api/addToolUser?username=eve&password=pw1&role=Viewer").dump(),
            R"({"status":true,"message":"User added successfully"})");
  const std::string afterAdd = slurp(box);
  EXPECT_EQ(json("/api/addToolUser?username=eve&password=x&role=Admin").dump(),
            R"({"status":false,"message":"Failed: user already exists"})");
  EXPECT_EQ(slurp(box), afterAdd);
  // A user without a name could never log in.
  EXPECT_EQ(json("/api/addToolUser?username=&password=x&role=Admin").dump(),
            R"({"status":false,"message":"Failed: the user name is empty"})");
  EXPECT_EQ(slurp(box), afterAdd);

  EXPECT_EQ(json("/api/updateToolUser?username=mallory&newPassword=x").dump(),
            R"({"status":false,"message":"Failed: user not found or update unsuccessful"})");
  EXPECT_EQ(json("/api/updateToolUser?username=eve&newPassword=pw2").dump(),
            R"({"status":true,"message":"Password updated successfully"})");
  EXPECT_EQ(json("/api/toolAuth?username=eve&password=pw2")["status"], true);
  EXPECT_EQ(json("/api/getToolUserRole?username=eve").dump(), R"({"status":true,"index":1,"role":"Viewer"})");

  restart();
  EXPECT_EQ(json("/api/toolAuth?username=eve&password=pw2")["status"], true);
  EXPECT_EQ(json("/api/deleteToolUser?username=ghost").dump(), R"({"status":false,"message":"User Deletion Failed"})");
  EXPECT_EQ(json("/api/deleteToolUser?username=admin").dump(), R"({"status":true,"message":"User Deleted Successfully"})");
  EXPECT_EQ(json("/api/getToolUserRole?username=eve")["index"], 0);
  EXPECT_EQ(json("/api/deleteToolUser?username=eve")["status"], true);
  EXPECT_EQ(json("/api/getToolUsers")["userData"], Json::array());
  EXPECT_EQ(json("/api/getToolUserRole?username=admin").dump(), R"({"status":false,"message":"User not found"})");

  restart();  // an empty box is seeded again
  EXPECT_EQ(json("/api/toolAuth?username=admin&password=vorpy")["status"], true);
}

TEST_F(AccountsTest, MissingParametersEscapeTheHandlers) {
  for (const char* target :
       {"/api/toolAuth?username=a", "/api/addToolUser?username=a&password=b", "/api/updateToolUser?username=a",
        "/api/deleteToolUser", "/api/getToolUserRole", "/api/addSecurityProfileData?profile=p&hostId=h&userType=t&userName=u",
        "/api/deleteSecurityProfileData", "/api/deleteSecurityProfileData?index=x", "/api/sendFeedbackEmail?receiverEmail=a&feedBack=b",
        "/api/versionUpdateUrl"})
    EXPECT_ANY_THROW(get(target)) << target;
}

TEST_F(AccountsTest, BeforeTheStoreOpensTheRoutesFail) {
  closeProjectRecordStores();
  EXPECT_THROW(get("/api/getToolUsers"), std::runtime_error);
  EXPECT_THROW(get("/api/getSecurityProfileData"), std::runtime_error);
  EXPECT_EQ(json("/api/deleteSecurityProfileData?index=0")["status"], false);
  // A first start that fails (the box is locked by another process) can be repeated.
  int fd = ::open((folder() / "securityprofilebox.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_THROW(start(), records::RecordStoreError);
  EXPECT_EQ(json("/api/getToolUsers")["userData"].size(), 1u);
  ::close(fd);
  start();
  EXPECT_EQ(json("/api/getSecurityProfileData")["securityProfileData"].size(), 1u);
}

// A tool user's record in the profiles' box is refused when the box opens, not answered later by
// every list or change of profiles with a failed reading.
TEST_F(AccountsTest, ABoxWithAnotherBoxsRecordDoesNotOpen) {
  closeProjectRecordStores();
  const auto file = folder() / "securityprofilebox.box";
  const std::string foreign =
      records::encodeFrame(std::uint32_t(1), std::any(UserCredential{"eve", std::string(64, 'a'), "Viewer"}));
  std::ofstream(file, std::ios::binary | std::ios::app) << foreign;
  const std::string before = slurp(file);
  EXPECT_THROW(start(), records::RecordStoreError);
  EXPECT_THROW(get("/api/getSecurityProfileData"), std::runtime_error);
  EXPECT_EQ(slurp(file), before);
}

constexpr const char* kAdd = "/api/addSecurityProfileData?userType=Admin&password=secret&";

TEST_F(AccountsTest, ProfileDuplicatesAndChanges) {
  const std::string added = R"({"status":true,"message":"Security Profile added successfully"})";
  const std::string exists = R"({"status":false,"message":"Failed: Security Profile already exists"})";
  EXPECT_EQ(json(std::string(kAdd) + "profile=Site+A&hostId=h1&userName=root+&httpPortValue=80").dump(), added);
  EXPECT_EQ(json(std::string(kAdd) + "profile=Site+A&hostId=h1&userName=root").dump(), exists);  // stored "root " trims
  EXPECT_EQ(json(std::string(kAdd) + "profile=Site+A&hostId=h1&userName=root+").dump(), added);  // request is not trimmed
  EXPECT_EQ(json(std::string(kAdd) + "profile=CORVANE+Default&hostId=&userName=admin").dump(), exists);
  EXPECT_EQ(json(std::string(kAdd) + "profile=CORVANE+Default&hostId=&userName=admin&updateIndex=0").dump(), added);
  EXPECT_EQ(json(std::string(kAdd) + "profile=Site+A&hostId=h1&userName=root&updateIndex=0").dump(), exists);
  EXPECT_EQ(json(std::string(kAdd) + "profile=B&hostId=h&userName=u&updateIndex=").dump(), added);  // an addition
  EXPECT_THROW(get(std::string(kAdd) + "profile=C&hostId=h&userName=u&updateIndex=9"), std::out_of_range);
  // An index that is given but is no whole number in range changes nothing and adds nothing.
  for (const char* index : {"abc", "1.0", "99999999999999999999", "-99999999999999999999"}) {
    Reply refused = get(std::string(kAdd) + "profile=D&hostId=h&userName=u&updateIndex=" + index);
    EXPECT_EQ(refused.status, 500u) << index;
    EXPECT_EQ(refused.body, R"({"status":false,"error":"Invalid parameter"})") << index;
  }

  Json list = json("/api/getSecurityProfileData")["securityProfileData"];
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["password"], "secret");
  EXPECT_EQ(list[0]["userType"], "Admin");
  EXPECT_EQ(list[1]["httpPortValue"], "80");
  EXPECT_EQ(list[3]["profile"], "B");

  const std::string deleted = R"({"status":true,"message":"Security Profile Deleted Successfully"})";
  const std::string failed = R"({"status":false,"message":"Security Profile Deletion Failed"})";
  EXPECT_EQ(json("/api/deleteSecurityProfileData?index=-1").dump(), failed);
  EXPECT_EQ(json("/api/deleteSecurityProfileData?index=4").dump(), failed);
  EXPECT_EQ(json("/api/deleteSecurityProfileData?index=1").dump(), deleted);
  restart();
  list = json("/api/getSecurityProfileData")["securityProfileData"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1]["userName"], "root ");
}

TEST_F(AccountsTest, StoredPasswordsAreEncryptedAndReadableOnlyWithTheirKey) {
  const std::string a = SecurityProfileService::_encryptPassword("0123456789abcdef");
  const std::string b = SecurityProfileService::_encryptPassword("0123456789abcdef");
  EXPECT_NE(a, b);
  ASSERT_EQ(a.find(':'), 24u);
  EXPECT_EQ(base64Decode(a.substr(25)).size(), 32u);  // a whole block of padding
  EXPECT_EQ(SecurityProfileService::decryptPassword(a), "0123456789abcdef");
  EXPECT_EQ(SecurityProfileService::decryptPassword(b), "0123456789abcdef");
  EXPECT_EQ(base64Decode(SecurityProfileService::_encryptPassword("").substr(25)).size(), 16u);
  for (const char* bad : {"abc", "a:b:c", "!!!!:AAAA"}) EXPECT_ANY_THROW(SecurityProfileService::decryptPassword(bad));

  // Under another key the stored form is listed as it is.
  json(std::string(kAdd) + "profile=P&hostId=h&userName=u");
  SettingsStore::instance().writeNow(SecurityProfileService::kPasswordKeySetting, "another key");
  Json list = json("/api/getSecurityProfileData")["securityProfileData"];
  EXPECT_EQ(list[1]["password"], SecurityProfileService::box().getAs<SecurityProfile>(std::uint32_t(1))->password);
  EXPECT_EQ(SecurityProfileService::encryptionKey(), "another key000000000000000000000");
}

TEST(AesCtr, KnownAnswers) {
  // NIST SP 800-38A, F.5.5 CTR-AES256.Encrypt (the padding block is checked separately below).
  const std::string key = unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const std::string iv = unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const std::string plain = unhex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const std::string cipher = unhex(
      "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c52b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6");
  const std::string sealed = account_crypto::aesCtrEncryptPadded(key, iv, plain);
  ASSERT_EQ(sealed.size(), 80u);
  EXPECT_EQ(sealed.substr(0, 64), cipher);
  EXPECT_EQ(account_crypto::aesCtrDecryptPadded(key, iv, sealed), plain);

  // The counter is one 128-bit big-endian number: it carries out of the low 64 bits.
  const std::string edge = unhex("0000000000000000ffffffffffffffff");
  const std::string out = account_crypto::aesCtrEncryptPadded(key, edge, std::string(16, 'x'));
  unsigned char block[32];
  int n = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const std::string counters = edge + unhex("00000000000000010000000000000000");
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, block, &n, reinterpret_cast<const unsigned char*>(counters.data()), 32);
  EVP_CIPHER_CTX_free(ctx);
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned char plainByte = i < 16 ? 'x' : 16;
    EXPECT_EQ(static_cast<unsigned char>(out[i]), block[i] ^ plainByte) << i;
  }
}

}  // namespace
}  // namespace cvm::test
