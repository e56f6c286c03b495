// The record store's file format, its repair at open, its keys, writes and compaction.
#include <signal.h>
#include "util/digest.hpp"
#include <sys/file.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <future>

#include "projects/account_crypto.hpp"
#include "projects/store_fixture.hpp"

namespace cvm::test {
namespace {

namespace fs = std::filesystem;
using records::Key;

// Walks the bytes as unsigned, because a signed char such as 0xFF would be formatted as a negative
// number.
std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// A frame around the given body (key kind, key and value) with a correct length and checksum.
std::string sealed(const std::string& body) {
  // The length comes first, lowest byte first, and counts the whole frame: the body and 8 more for
  // the length field and the checksum. A deletion with a body of 5 bytes thus starts with 13.
  std::string f(4, '\0');
  const auto n = static_cast<std::uint32_t>(body.size() + 8);
  for (int i = 0; i < 4; ++i) f[std::size_t(i)] = char((n >> (8 * i)) & 0xFF);
  f += body;
  // Taken after the body is appended, so the checksum covers the length field as well.
  const std::uint32_t crc = records::crc32(f);
  for (int i = 0; i < 4; ++i) f.push_back(char((crc >> (8 * i)) & 0xFF));
  return f;
}

// Each cast keeps the lowest eight bits, so 1000 = 0x3E8 becomes E8 03 00 00.
std::string u32(std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
// Texts carry their length in front and no end mark: "a" becomes 01 00 00 00 61.
std::string text(const std::string& t) { return u32(std::uint32_t(t.size())) + t; }

std::vector<Key> numbers(std::initializer_list<std::uint32_t> keys) { return {keys.begin(), keys.end()}; }

TEST_F(StoreTest, FramesMatchTheGoldenBytes) {
  auto box = records::RecordStore::openBox<UserCredential>("cameraDetailsBox");
  std::any admin = UserCredential{"admin", sha256Hex("vorpy"), "Admin"};
  runTask(box->put(std::uint32_t(0), admin));
  // The first length is 0x64 = 100: 4 bytes of length, 1 of key kind, 4 of key, 1 of record type,
  // the texts with 9, 68 and 9 bytes, and 4 of checksum. The box name was given in mixed case,
  // while the file name is in lower case.
  const std::string seeded =
      "64000000" "00" "00000000" "21"
      "05000000" "61646d696e"
      "40000000" "3137326432326663313238633238646531653731613663323532346533383362"
                 "3137363139343333643735643738303739333530383262396136646134306361"
      "05000000" "41646d696e"
      "257dbac1";
  EXPECT_EQ(hex(slurp(fileOf("cameradetailsbox"))), seeded);

  runTask(box->remove(std::uint32_t(0)));
  // A deletion is appended, not carried out in place. Its frame has no value after the key, so it
  // is 4 + 1 + 4 + 4 = 13 = 0x0d bytes long.
  EXPECT_EQ(hex(slurp(fileOf("cameradetailsbox"))), seeded + "0d000000" "00" "00000000" "f9f34617");
  EXPECT_TRUE(box->isEmpty());
  EXPECT_TRUE(fs::exists(dir / "cameradetailsbox.lock"));
}

TEST_F(StoreTest, DamagedTailsAreCutAndKeptAside) {
  const std::string f0 = frame(0, user("a")), f1 = frame(1, user("b")), f2 = frame(2, user("c"));
  std::string badCrc = f1;
  // Offset 10 lies behind the length, key kind, key and record type, so the frame's own length
  // stays right and the checksum is what gives the damage away.
  badCrc[10] ^= 0x01;
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<Key> keys;
    std::size_t keptLength;
  };
  // Reading stops at the first bad frame. A good f2 behind it is not picked up, because without a
  // reliable length there is no telling where the next frame begins. A length below 8 could not
  // even hold its own field and the checksum. The foreign file fails at once, as its first four
  // characters read as a huge length.
  const Case cases[] = {
      {"empty file", "", {}, 0},
      {"cut inside a frame", f0 + f1 + f2.substr(0, 10), numbers({0, 1}), f0.size() + f1.size()},
      {"three bytes after the last frame", f0 + "abc", numbers({0}), f0.size()},
      {"wrong checksum in the middle", f0 + badCrc + f2, numbers({0}), f0.size()},
      {"length below 8", f0 + u32(4) + f2, numbers({0}), f0.size()},
      {"length beyond the file", f0 + u32(1000) + f2, numbers({0}), f0.size()},
      {"a foreign file", "#!/bin/sh\necho not a box\n", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
    writeFile(fileOf("users"), c.bytes);
    auto box = reopen("users");
    EXPECT_EQ(box->keys(), c.keys);
    EXPECT_EQ(fs::file_size(fileOf("users")), c.keptLength);
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with("users.box.cut-")) kept.push_back(e.path());
    // True for the empty file alone, where nothing is cut and so nothing is set aside.
    if (c.keptLength == c.bytes.size()) {
      EXPECT_TRUE(kept.empty());
    } else {
      ASSERT_EQ(kept.size(), 1u);
      // The side file holds exactly the bytes that were removed, so box and side file together
      // still make up the original.
      EXPECT_EQ(slurp(kept[0]), c.bytes.substr(c.keptLength));
    }
    // The next change goes where the good frames end.
    runTask(box->add(user("z")));
    EXPECT_EQ(reopen("users")->length(), c.keys.size() + 1);
  }
}

TEST_F(StoreTest, LeftoverCompactionFiles) {
  const std::string f0 = frame(0, user("a")), f1 = frame(1, user("b"));
  // Beside a box file the compaction file is unfinished: it is deleted.
  writeFile(fileOf("users"), f0);
  // Holds one frame more than the box file, so the keys show which of the two was read.
  writeFile(dir / "users.compact", f0 + f1);
  EXPECT_EQ(reopen("users")->keys(), numbers({0}));
  EXPECT_FALSE(fs::exists(dir / "users.compact"));

  // Without a box file it is the finished one: it becomes the box file.
  records::RecordStore::closeAll();
  fs::remove(fileOf("users"));
  writeFile(dir / "users.compact", f0 + f1);
  EXPECT_EQ(reopen("users")->keys(), numbers({0, 1}));
  EXPECT_FALSE(fs::exists(dir / "users.compact"));
  EXPECT_EQ(slurp(fileOf("users")), f0 + f1);
}

// A matching checksum means the bytes are as they were written, so this is no torn write to be
// repaired. The open is refused and the file left alone.
TEST_F(StoreTest, FramesWithAGoodChecksumThatCannotBeReadFailTheOpen) {
  const std::string good = frame(0, user("a"));
  // The explicit length of 1 is needed for "\x00", since a literal that begins with a zero byte
  // would otherwise give an empty string. Each body is key kind, key, record type and fields. The
  // short key has one byte of four, the user two texts of three, and the profile four, fewer than
  // the five of its older layout.
  const std::pair<const char*, std::string> cases[] = {
      {"key kind 2", sealed(std::string("\x02", 1) + u32(1))},
      {"key cut short", sealed(std::string("\x00\x01", 2))},
      {"unregistered record type", sealed(std::string("\x00", 1) + u32(1) + "\x28" + text("x"))},
      {"built-in value kind", sealed(std::string("\x00", 1) + u32(1) + "\x05" + text("x"))},
      {"user with two texts", sealed(std::string("\x00", 1) + u32(1) + "\x21" + text("a") + text("b"))},
      {"profile with four texts",
       sealed(std::string("\x00", 1) + u32(1) + "\x20" + text("p") + text("h") + text("t") + text("u"))},
      // A record of another registered type is as foreign to this box as an unregistered one.
      {"a whole profile in the users' box", frame(1, SecurityProfile{"p", "h", "t", "u", "pw", "", "", "", "", ""})},
  };
  for (const auto& [what, bad] : cases) {
    SCOPED_TRACE(what);
    writeFile(fileOf("users"), good + bad);
    // Closes what an earlier case left behind and starts afresh, so that openBox has to read the
    // file just written.
    records::RecordStore::closeAll();
    records::RecordStore::init(dir);
    EXPECT_THROW(records::RecordStore::openBox<UserCredential>("users"), records::RecordStoreError);
    EXPECT_EQ(slurp(fileOf("users")), good + bad);  // nothing cut
  }
}

TEST_F(StoreTest, KeysCountOnFromTheHighestSeen) {
  auto box = records::RecordStore::openBox<UserCredential>("Users");
  // Names are compared without regard to case, and a second open gives the same box, not another
  // one on the same file.
  EXPECT_EQ(records::RecordStore::openBox<UserCredential>("USERS"), box);
  EXPECT_THROW(records::RecordStore::openBox<SecurityProfile>("users"), records::RecordStoreError);
  EXPECT_TRUE(box->isEmpty());
  EXPECT_EQ(runTask(box->add(user("a"))), 0u);
  EXPECT_EQ(runTask(box->add(user("b"))), 1u);
  runTask(box->remove(std::uint32_t(1)));
  // Key 1 was the highest and is deleted, yet the next key is 2: numbers are not handed out again.
  EXPECT_EQ(runTask(box->add(user("c"))), 2u);
  EXPECT_EQ(reopen("users")->keys(), numbers({0, 2}));
  // The highest key seen survives a deletion across runs too.
  box = reopen("users");
  // The deletion frame still names key 2, and reading it back is enough for the count to go on at
  // 3.
  runTask(box->remove(std::uint32_t(2)));
  EXPECT_EQ(runTask(reopen("users")->add(user("d"))), 3u);
}

TEST_F(StoreTest, DeletingAnAbsentKeyWritesNothingAndReplacingSupersedes) {
  auto box = records::RecordStore::openBox<UserCredential>("users");
  runTask(box->add(user("a")));
  const auto size = fs::file_size(fileOf("users"));
  // Key 7 does not exist, so no deletion frame is written and the file keeps its size.
  runTask(box->remove(std::uint32_t(7)));
  EXPECT_EQ(fs::file_size(fileOf("users")), size);
  EXPECT_THROW(runTask(box->removeAt(1)), std::out_of_range);
  EXPECT_THROW(runTask(box->putAt(1, std::any(user("x")))), std::out_of_range);
  EXPECT_EQ(fs::file_size(fileOf("users")), size);

  runTask(box->putAt(0, std::any(user("b"))));
  // The replacement is appended behind the old frame. Both names have one letter, so the frames
  // are equally long and the size doubles.
  EXPECT_EQ(fs::file_size(fileOf("users")), 2 * size);
  EXPECT_EQ(box->supersededCount(), 1u);
  EXPECT_EQ(box->getAs<UserCredential>(std::uint32_t(0))->username, "b");
  EXPECT_EQ(reopen("users")->supersededCount(), 1u);
}

TEST_F(StoreTest, AProfileOfTheFiveFieldLayoutReadsWithTheLastFiveAbsent) {
  writeFile(fileOf("profiles"),
            sealed(std::string("\x00", 1) + u32(0) + "\x20" + text("p") + text("h") + text("t") + text("u") + text("pw")));
  auto box = reopen<SecurityProfile>("profiles");
  SecurityProfile p = *box->getAs<SecurityProfile>(std::uint32_t(0));
  EXPECT_EQ(p.password, "pw");
  // Absent is a state of its own here, distinct from an empty text.
  EXPECT_FALSE(p.selectedProtocol || p.httpPortValue || p.httpsPortValue || p.selectedDate || p.selectedTime);

  runTask(box->put(std::uint32_t(0), std::any(p)));
  const std::string all = slurp(fileOf("profiles"));
  // The five absent fields are written as texts of length 0, four zero bytes each, hence 20. After
  // this write they read back as empty, so the difference from absent is lost.
  const std::string fields = text("p") + text("h") + text("t") + text("u") + text("pw") + std::string(20, '\0');
  // Takes the last frame off the end of the file: 10 bytes before the fields (length, key kind,
  // key, record type), the fields, and 4 of checksum.
  const std::string written = all.substr(all.size() - (10 + fields.size() + 4));
  EXPECT_EQ(written.substr(0, 4), u32(std::uint32_t(written.size())));
  EXPECT_EQ(written.substr(10, fields.size()), fields);
  EXPECT_EQ(*reopen<SecurityProfile>("profiles")->getAs<SecurityProfile>(std::uint32_t(0))->selectedDate, "");
}

TEST_F(StoreTest, CompactionStartsAboveBothThresholds) {
  struct Case {
    std::size_t live;         // records added first
    std::size_t replacements; // then this many puts of key 0
    bool compacted;
  };
  // Both conditions must hold: more than 60 superseded frames, and more than 0.15 of the live
  // count. With 500 live records the second one decides, and the first put beyond it, the 76th,
  // compacts.
  const Case cases[] = {
      {1, 60, false},   // 60 superseded: not above 60
      {1, 61, true},    // 61 superseded, 61 > 0.15
      {500, 75, false}, // 75 / 500 = 0.15: not above
      {500, 76, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.live << " live, " << c.replacements << " replaced");
    records::RecordStore::closeAll();
    // The boxes are closed first, so that no open one still refers to the folder being removed.
    fs::remove_all(dir);
    records::RecordStore::init(dir);
    auto box = records::RecordStore::openBox<UserCredential>("users");
    std::size_t liveBytes = 0;
    for (std::size_t i = 0; i < c.live; ++i) {
      runTask(box->add(user("u" + std::to_string(i))));
      liveBytes += frame(std::uint32_t(i), user("u" + std::to_string(i))).size();
    }
    // Puts the same content again and again, so each superseded frame has the same size and the
    // expected file size can be computed.
    for (std::size_t i = 0; i < c.replacements; ++i) runTask(box->put(std::uint32_t(0), std::any(user("u0"))));
    EXPECT_EQ(box->supersededCount(), c.compacted ? 0 : c.replacements);
    EXPECT_EQ(fs::file_size(fileOf("users")),
              liveBytes + (c.compacted ? 0 : c.replacements * frame(0, user("u0")).size()));
    auto again = reopen("users");
    EXPECT_EQ(again->length(), c.live);
    EXPECT_EQ(again->supersededCount(), c.compacted ? 0 : c.replacements);
    EXPECT_FALSE(fs::exists(dir / "users.compact"));
  }
}

TEST_F(StoreTest, AFailedWriteIsReportedAndUndone) {
  auto box = records::RecordStore::openBox<UserCredential>("users");
  runTask(box->add(user("a")));
  const std::string before = slurp(fileOf("users"));

  // A file size limit makes the next append fail (EFBIG) the way a full disk would.
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit tight = old;
  // Equal to the present size, so not one more byte fits. The hard limit stays as it was, which is
  // what allows the soft one to be raised again below.
  tight.rlim_cur = before.size();
  setrlimit(RLIMIT_FSIZE, &tight);
  EXPECT_THROW(runTask(box->add(user("b"))), std::system_error);
  EXPECT_THROW(runTask(box->putAt(0, std::any(user("c")))), std::system_error);
  EXPECT_THROW(runTask(box->removeAt(0)), std::system_error);
  // Put back before the later writes, and before a failing check could leave other tests in this
  // process with the tight limit.
  setrlimit(RLIMIT_FSIZE, &old);

  EXPECT_EQ(box->length(), 1u);
  EXPECT_EQ(box->getAs<UserCredential>(std::uint32_t(0))->username, "a");
  EXPECT_EQ(box->supersededCount(), 0u);
  // Not a byte of the failed frames remains. Otherwise the next append would land behind a torn
  // one and be cut off at the next open.
  EXPECT_EQ(slurp(fileOf("users")), before);
  runTask(box->put(std::uint32_t(5), std::any(user("d"))));
  EXPECT_EQ(reopen("users")->keys(), numbers({0, 5}));
}

TEST_F(StoreTest, ABoxTakesOnlyItsOwnRecordType) {
  auto box = records::RecordStore::openBox<UserCredential>("users");
  runTask(box->add(user("a")));
  const std::string before = slurp(fileOf("users"));
  // std::any hides the type from the compiler, so the box has to find the mismatch when it runs.
  std::any profile = SecurityProfile{"p", "h", "t", "u", "pw", "", "", "", "", ""};
  EXPECT_THROW(runTask(box->add(profile)), records::RecordStoreError);
  EXPECT_THROW(runTask(box->put(std::uint32_t(0), profile)), records::RecordStoreError);
  EXPECT_EQ(box->length(), 1u);
  EXPECT_EQ(box->getAs<UserCredential>(std::uint32_t(0))->username, "a");
  EXPECT_EQ(slurp(fileOf("users")), before);
}

// Once the compacted file has taken the box file's name, the box writes to it, even when the sync of
// the folder that follows fails: nothing acknowledged afterwards may go to the file without a name.
TEST_F(StoreTest, AFailedFolderSyncAfterCompactionLosesNothing) {
  auto box = records::RecordStore::openBox<UserCredential>("users");
  runTask(box->add(user("a")));
  records::failFolderSyncs(true);
  // With one live record the 61st put starts the compaction, while syncs of the folder are
  // failing. None of these puts may throw.
  for (int i = 0; i < 61; ++i) runTask(box->put(std::uint32_t(0), std::any(user("b"))));
  records::failFolderSyncs(false);
  EXPECT_EQ(box->supersededCount(), 0u);  // compacted
  EXPECT_FALSE(fs::exists(dir / "users.compact"));
  runTask(box->add(user("c")));
  runTask(box->put(std::uint32_t(0), std::any(user("d"))));
  auto again = reopen("users");
  // Reads the file that has the name now. Had the last two writes gone to the replaced one, they
  // would be missing here.
  EXPECT_EQ(again->keys(), numbers({0, 1}));
  EXPECT_EQ(again->getAs<UserCredential>(std::uint32_t(0))->username, "d");
  EXPECT_EQ(again->getAs<UserCredential>(std::uint32_t(1))->username, "c");
}

// The store's durable writes have a writer of their own: a blocking pool busy with other work does
// not hold up an acknowledged change.
TEST_F(StoreTest, WritesDoNotWaitForTheBlockingPool) {
  auto box = records::RecordStore::openBox<UserCredential>("users");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Each job keeps a thread of the pool blocked until the release.
  for (int i = 0; i < 16; ++i) asio::post(blockingPool(), [released] { released.wait(); });
  auto write = std::async(std::launch::async, [&] { runTask(box->add(user("a"))); });
  const bool done = write.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Comes before get(), so a write that did depend on the pool would finish late and fail the
  // check below instead of hanging the test.
  release.set_value();
  write.get();
  EXPECT_TRUE(done);
  EXPECT_EQ(reopen("users")->length(), 1u);
}

TEST_F(StoreTest, ABoxLockedByAnotherProcessDoesNotOpen) {
  fs::create_directories(dir);
  int fd = ::open((dir / "users.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // A flock belongs to the opened file, not to the process, so this second descriptor stands in
  // for another process.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_THROW(records::RecordStore::openBox<UserCredential>("users"), records::RecordStoreError);
  ::close(fd);
  // Closing the descriptor gave up the lock, and the refused attempt has left nothing behind that
  // would block this one.
  EXPECT_NO_THROW(records::RecordStore::openBox<UserCredential>("users"));
}

TEST_F(StoreTest, RegistrationIsIdempotentPerType) {
  EXPECT_NO_THROW(UserCredentialAdapter::registerType());
  // The id already belongs to another type. Sharing it would make the type byte in a frame
  // ambiguous.
  EXPECT_THROW(records::registerRecordType<SecurityProfile>(UserCredentialAdapter::kTypeId, SecurityProfileAdapter::write,
                                                            SecurityProfileAdapter::read),
               records::RecordStoreError);
  EXPECT_THROW(records::registerRecordType<UserCredential>(224, UserCredentialAdapter::write, UserCredentialAdapter::read),
               records::RecordStoreError);
}

}  // namespace
}  // namespace cvm::test
