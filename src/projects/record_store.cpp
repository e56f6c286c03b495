/*
 * Keeps boxes of typed records in memory and logs every change to a file as a frame. Opening a box
 * replays its frames to rebuild the map. A change is staged in memory first, then committed under
 * the box's write lock by the writer thread; if the write fails, notes taken while staging restore
 * the map. A commit that finds too many superseded frames goes on to copy the live ones into a
 * fresh file. The record type registry and the table of open boxes are process-wide, and a box
 * opens only after init has set the folder and its type is registered.
 */
#include "projects/record_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <unordered_map>

#include "util/console.hpp"

namespace cvm::records {
namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kFirstRecordTypeByte = 32;
// The highest id whose type byte still fits in eight bits: 223 + 32 = 255.
constexpr std::uint8_t kMaxRecordTypeId = 223;
// The length field and the checksum alone, 4 + 4 bytes, with no room for a key.
constexpr std::uint32_t kMinFrameLength = 8;
constexpr std::size_t kCompactAboveSuperseded = 60;
constexpr double kCompactAboveRatio = 0.15;

// Takes the cause from errno, so it has to be called before another call can overwrite it.
std::system_error fileError(const std::string& what, const fs::path& file) {
  return std::system_error(errno, std::generic_category(), what + " " + file.string());
}

void putU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The caller checks that four bytes exist at this place. Without the cast, a signed char of 0x80
// or more would extend its sign into the higher bits of the result.
std::uint32_t getU32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + std::size_t(i)]);
  return v;
}

// The lookups hand out pointers into this vector, so a later registration or clearRecordTypes can
// leave them dangling.
struct Registry {
  std::vector<RecordType> types;
};
Registry& registry() {
  static Registry r;
  return r;
}

// Writes all of bytes at offset, then makes them durable.
void writeDurably(int fd, std::string_view bytes, std::uint64_t offset) {
  // pwrite may take only part of the bytes or be interrupted by a signal; the loop carries on with
  // the rest.
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write");
    }
    bytes.remove_prefix(std::size_t(n));
    offset += std::uint64_t(n);
  }
  // pwrite alone can leave the bytes in the kernel's cache, where a power loss destroys them.
  if (::fdatasync(fd) != 0) throw std::system_error(errno, std::generic_category(), "fdatasync");
}

// Exactly length bytes at offset; fewer when the file ends first.
std::string readAt(int fd, std::uint64_t offset, std::size_t length) {
  std::string out(length, '\0');
  std::size_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
    if (n == 0) break;
    got += std::size_t(n);
  }
  out.resize(got);
  return out;
}

std::atomic<bool> folderSyncsFail = false;

// The store's own writer: durable writes never wait behind the blocking pool's other work, and the
// pool's jobs never wait behind a slow disk.
asio::thread_pool& writer() {
  static asio::thread_pool pool{1};
  return pool;
}

void syncFolder(const fs::path& folder) {
  if (folderSyncsFail) throw std::system_error(EIO, std::generic_category(), "fsync " + folder.string());
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) throw fileError("open folder", folder);
  int rc = ::fsync(dfd);
  // Saved at once, because close may set errno too.
  int err = errno;
  ::close(dfd);
  if (rc != 0) throw std::system_error(err, std::generic_category(), "fsync " + folder.string());
}

// Mode 0600 applies only when the call creates the file. O_CLOEXEC keeps the descriptors out of
// programs started with exec, where an inherited lock descriptor would go on holding the flock.
int openFile(const fs::path& file, int flags) {
  int fd = ::open(file.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) throw fileError("open", file);
  return fd;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

}  // namespace

void failFolderSyncs(bool fail) { folderSyncsFail = fail; }

std::uint32_t crc32(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      ::crc32_z(0L, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

// ---- Fields -------------------------------------------------------------------------------------

void FieldWriter::text(std::string_view value) {
  // With the count first, a text may hold zero bytes too. "abc" takes 7 bytes: 03 00 00 00 61 62
  // 63.
  putU32(out_, static_cast<std::uint32_t>(value.size()));
  out_.append(value);
}

std::string FieldReader::text() {
  if (rest_.size() < 4) throw ValueEnded();
  const std::uint32_t n = getU32(rest_, 0);
  // The subtraction cannot wrap after the check above. Nothing has been consumed yet, so a failed
  // read leaves the reader where it was.
  if (rest_.size() - 4 < n) throw ValueEnded();
  std::string out(rest_.substr(4, n));
  rest_.remove_prefix(4 + std::size_t(n));
  return out;
}

std::optional<std::string> FieldReader::optionalText() {
  try {
    return text();
  } catch (const ValueEnded&) {
    return std::nullopt;
  }
}

// ---- Registry -----------------------------------------------------------------------------------

void registerRecordType(RecordType type) {
  if (type.id > kMaxRecordTypeId) throw RecordStoreError("Record type id must be between 0 and 223");
  if (const RecordType* known = recordTypeById(type.id)) {
    // A repeat keeps the functions of the first registration; only the C++ type is compared.
    if (known->type == type.type) return;
    throw RecordStoreError("Record type id " + std::to_string(type.id) + " is already registered");
  }
  registry().types.push_back(std::move(type));
}

const RecordType* recordTypeById(std::uint8_t id) {
  for (const auto& t : registry().types)
    if (t.id == id) return &t;
  return nullptr;
}

// The first match wins, so a C++ type registered under two ids is written under the earlier one.
const RecordType* recordTypeFor(std::type_index type) {
  for (const auto& t : registry().types)
    if (t.type == type) return &t;
  return nullptr;
}

void clearRecordTypes() { registry().types.clear(); }

// ---- Frames -------------------------------------------------------------------------------------

std::string encodeFrame(const Key& key, const std::any& value) {
  // Four bytes are held free for the length, known only at the end. Deleting whole-number key 5
  // takes 4 + 1 + 4 + 4 = 13 bytes; a record there with the single text "abc" takes 8 more, one
  // for the type and 7 for the text, so 21.
  std::string out(4, '\0');
  if (const auto* n = std::get_if<std::uint32_t>(&key)) {
    out.push_back(0);
    putU32(out, *n);
  } else {
    const auto& text = std::get<std::string>(key);
    if (text.size() > 255) throw RecordStoreError("A text key holds at most 255 bytes");
    out.push_back(1);
    out.push_back(static_cast<char>(text.size()));
    out.append(text);
  }
  if (value.has_value()) {
    const RecordType* type = recordTypeFor(value.type());
    if (!type) throw RecordStoreError(std::string("No record type registered for ") + value.type().name());
    out.push_back(static_cast<char>(type->id + kFirstRecordTypeByte));
    FieldWriter writer(out);
    type->write(value, writer);
  }
  const auto length = static_cast<std::uint32_t>(out.size() + 4);
  for (int i = 0; i < 4; ++i) out[std::size_t(i)] = static_cast<char>((length >> (8 * i)) & 0xFF);
  // The length must be in place by now, since the checksum covers it.
  putU32(out, crc32(out));
  return out;
}

// Walks the frames from the front and treats two kinds of trouble apart. A broken length or
// checksum, such as an interrupted append leaves, ends the walk and keeps the frames before it. A
// frame whose checksum matches was written whole, so one that cannot be decoded throws instead of
// being cut off by open.
ParsedFile parseFrames(std::string_view bytes, const RecordType* only) {
  ParsedFile file;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t remaining = bytes.size() - pos;
    if (remaining < 4) {
      file.stopReason = "the file ends inside a frame";
      break;
    }
    const std::uint32_t length = getU32(bytes, pos);
    if (length < kMinFrameLength) {
      file.stopReason = "a frame length below 8";
      break;
    }
    if (length > remaining) {
      file.stopReason = "the file ends inside a frame";
      break;
    }
    const std::string_view frame = bytes.substr(pos, length);
    if (getU32(frame, length - 4) != crc32(frame.substr(0, length - 4))) {
      file.stopReason = "a frame with a wrong checksum";
      break;
    }
    // Key and value, without the length and checksum around them: 13 bytes of a 21-byte frame.
    std::string_view body = frame.substr(4, length - 8);
    const auto malformed = [&](const std::string& what) {
      return RecordStoreError("Unreadable frame at offset " + std::to_string(pos) + ": " + what);
    };
    if (body.empty()) throw malformed("no key");
    ParsedFrame parsed;
    parsed.offset = pos;
    parsed.length = length;
    const auto kind = static_cast<unsigned char>(body[0]);
    body.remove_prefix(1);
    if (kind == 0) {
      if (body.size() < 4) throw malformed("key cut short");
      parsed.key = getU32(body, 0);
      body.remove_prefix(4);
    } else if (kind == 1) {
      if (body.empty() || body.size() - 1 < static_cast<unsigned char>(body[0])) throw malformed("key cut short");
      const std::size_t n = static_cast<unsigned char>(body[0]);
      parsed.key = std::string(body.substr(1, n));
      body.remove_prefix(1 + n);
    } else {
      throw malformed("unknown key kind " + std::to_string(kind));
    }
    if (!body.empty()) {
      const auto typeByte = static_cast<unsigned char>(body[0]);
      // Bytes below 32 are refused before the subtraction, which would otherwise wrap: 31 - 32
      // would become id 255.
      const RecordType* type =
          typeByte >= kFirstRecordTypeByte ? recordTypeById(std::uint8_t(typeByte - kFirstRecordTypeByte)) : nullptr;
      if (!type) throw malformed("unknown record type byte " + std::to_string(typeByte));
      // Both pointers lead into the registry, so the same entry means the same address.
      if (only && type != only) throw malformed("a record of type " + std::to_string(type->id) + ", not of this box's");
      FieldReader reader(body.substr(1));
      try {
        parsed.value = type->read(reader);  // bytes it leaves unread are skipped
      } catch (const FieldReader::ValueEnded&) {
        throw malformed("value too short for its record");
      }
    }
    file.frames.push_back(std::move(parsed));
    pos += length;
  }
  // After a stop, pos is still the start of the bad frame. Frames of 21 and 13 bytes followed by 5
  // stray bytes give 34.
  file.validLength = pos;
  return file;
}

// ---- Box ----------------------------------------------------------------------------------------

Box::Box(std::string name, fs::path folder, std::type_index type)
    : name_(std::move(name)), folder_(std::move(folder)), type_(type) {}

Box::~Box() { close(); }

// Runs from closeAll and again from the destructor. Setting both descriptors to -1 keeps the
// second run from closing a number the system has since given to another file. The records stay in
// memory, so a box still held can be read.
void Box::close() {
  if (fd_ >= 0) ::close(fd_);
  if (lockFd_ >= 0) ::close(lockFd_);  // closing drops the flock
  fd_ = lockFd_ = -1;
}

fs::path Box::file() const { return folder_ / (name_ + ".box"); }

// Takes the lock, settles a left-over compaction file, then replays the frames in file order, so
// that the last frame of a key decides. If a step throws, the destructor releases the descriptors
// taken so far.
void Box::open() {
  const fs::path boxFile = file();
  const fs::path compactFile = folder_ / (name_ + ".compact");
  const fs::path lockFile = folder_ / (name_ + ".lock");

  // The lock comes first, so that the compaction file of a process that holds the box is left alone.
  lockFd_ = openFile(lockFile, O_RDWR | O_CREAT | O_TRUNC);
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0)
    throw RecordStoreError("Box " + name_ + " is in use by another process (" + lockFile.string() + ")");

  std::error_code ec;
  // The rename in compact replaces the box file in one step, so a compaction file beside an
  // existing box file never took its place.
  if (fs::exists(boxFile)) {
    if (fs::remove(compactFile, ec)) console::info("Record store: removed an unfinished compaction of {}", name_);
  } else if (fs::exists(compactFile)) {
    fs::rename(compactFile, boxFile);
    syncFolder(folder_);
    console::info("Record store: restored {} from its compaction file", name_);
  }
  fd_ = openFile(boxFile, O_RDWR | O_CREAT);

  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw fileError("stat", boxFile);
  if (!S_ISREG(st.st_mode)) throw RecordStoreError(boxFile.string() + " is not a regular file");
  const std::string bytes = readAt(fd_, 0, std::size_t(st.st_size));
  // An unreadable frame throws here, before anything is cut, and the box file stays as it was.
  ParsedFile parsed = parseFrames(bytes, recordTypeFor(type_));

  for (auto& f : parsed.frames) {
    auto it = records_.find(f.key);
    // Putting key 1 twice and then deleting it counts 2; a deletion of a key not held counts
    // nothing.
    if (it != records_.end()) ++superseded_;
    if (!f.value.has_value()) {
      if (it != records_.end()) records_.erase(it);
      onDisk_.erase(f.key);
      continue;
    }
    // Records deleted further on count as well, so add does not reuse their keys while their
    // frames are in the file.
    noteKey(f.key);
    records_[f.key] = std::move(f.value);
    onDisk_[f.key] = FrameRef{f.offset, f.length};
  }

  writePos_ = parsed.validLength;
  if (parsed.validLength < bytes.size()) {
    // Keep what is cut off beside the box, then cut the box file back to its last whole frame.
    const auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    const fs::path keep = boxFile.string() + ".cut-" + std::to_string(stamp);
    // Failing to keep the tail is only reported; the cut below goes ahead all the same.
    try {
      int kfd = openFile(keep, O_WRONLY | O_CREAT | O_TRUNC);
      try {
        writeDurably(kfd, std::string_view(bytes).substr(parsed.validLength), 0);
      } catch (...) {
        ::close(kfd);
        throw;
      }
      ::close(kfd);
    } catch (const std::exception& e) {
      console::error("Record store: could not keep the damaged tail of {}: {}", name_, e.what());
    }
    // Without the cut, a short new frame at writePos_ would have old bytes behind it, and the next
    // open would stop there.
    if (::ftruncate(fd_, static_cast<off_t>(parsed.validLength)) != 0 || ::fsync(fd_) != 0)
      throw fileError("cut", boxFile);
    console::info("Record store: {} ended with {} at offset {}; cut to {} bytes (the rest is in {})", name_,
                  parsed.stopReason, parsed.validLength, parsed.validLength, keep.filename().string());
  }
}

std::vector<Key> Box::keys() const {
  std::vector<Key> out;
  out.reserve(records_.size());
  for (const auto& [k, e] : records_) out.push_back(k);
  return out;
}

// Copies in key order, the same order in which putAt and removeAt count positions.
std::vector<std::any> Box::values() const {
  std::vector<std::any> out;
  out.reserve(records_.size());
  for (const auto& [k, v] : records_) out.push_back(v);
  return out;
}

// The pointer leads into records_. A later put to this key replaces the object behind it and a
// removal destroys it, so do not keep it across a wait.
const std::any* Box::get(const Key& key) const {
  auto it = records_.find(key);
  return it == records_.end() ? nullptr : &it->second;
}

// The mark is only raised; removals and failed writes do not lower it. If add takes 7 and its
// write fails, the next add takes 8.
void Box::noteKey(const Key& key) {
  if (const auto* n = std::get_if<std::uint32_t>(&key)) highestKey_ = std::max<std::int64_t>(highestKey_, *n);
}

Box::Change Box::begin() {
  Change c;
  c.id = nextChange_++;
  return c;
}

// Applies the change to memory and collects in c what commit and undo need. It never waits, so
// readers see the new value before the file holds it.
void Box::stage(Change& c, const Key& key, std::any value) {
  if (value.has_value() && std::type_index(value.type()) != type_)
    throw RecordStoreError(std::string("Box ") + name_ + " holds no records of type " + value.type().name());
  std::string frame = encodeFrame(key, value);  // first, so that an unknown type changes nothing
  auto it = records_.find(key);
  Undo u{key, std::nullopt, it != records_.end()};
  if (it != records_.end()) {
    u.before = it->second;
    ++superseded_;
  }
  const bool deletion = !value.has_value();
  if (deletion) {
    if (it != records_.end()) records_.erase(it);
  } else {
    noteKey(key);
    records_[key] = std::move(value);
  }
  // This change now owns the key, and an earlier one still waiting for its write will not undo
  // over it.
  touched_[key] = c.id;
  c.bytes += frame;
  c.frames.emplace_back(key, static_cast<std::uint32_t>(frame.size()));
  c.deletions.push_back(deletion);
  c.undo.push_back(std::move(u));
}

// Restores only the keys this change still owns. Say change 2 sets key 4 while change 1 to that
// key is being written: if 1 fails, touched_ names 2 and the newer value stays.
void Box::undo(const Change& c) {
  for (auto u = c.undo.rbegin(); u != c.undo.rend(); ++u) {
    auto t = touched_.find(u->key);
    if (t == touched_.end() || t->second != c.id) continue;  // a later change owns this key now
    touched_.erase(t);
    if (u->before)
      records_[u->key] = *u->before;
    else
      records_.erase(u->key);
    // A compaction may have reset the count to 0 since staging; decrementing then would wrap the
    // unsigned number.
    if (u->counted && superseded_ > 0) --superseded_;
  }
}

// Both limits must be passed: 61 superseded frames are enough at 406 records (0.1502) but not at
// 407 (0.1499). With no records left the count alone decides, which avoids dividing by zero.
bool Box::wantsCompaction() const {
  return superseded_ > kCompactAboveSuperseded &&
         (records_.empty() || double(superseded_) / double(records_.size()) > kCompactAboveRatio);
}

Task<void> Box::commit(Change c) {
  // Keeps the box alive across the waits, even if its other holders let go of it.
  auto self = shared_from_this();
  auto guard = co_await writes_.acquire();
  // Read only under the lock, like fd_ below: a commit that ran before moves writePos_, and its
  // compaction replaces fd_.
  const std::uint64_t start = writePos_;
  std::exception_ptr failure;
  try {
    if (fd_ < 0) throw RecordStoreError("Box " + name_ + " has no open file");
    // The job runs on the writer thread with its own copies, so it does not touch the box's
    // members.
    auto job = [fd = fd_, start, bytes = std::move(c.bytes)] {
      try {
        writeDurably(fd, bytes, start);
      } catch (...) {
        // The failed bytes must not be read back as frames at the next open.
        if (::ftruncate(fd, static_cast<off_t>(start)) == 0) ::fdatasync(fd);
        throw;
      }
    };
    co_await runOn(writer(), std::move(job));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    writePos_ = start;
    undo(c);
    std::rethrow_exception(failure);
  }

  // onDisk_ changes only after the write, so compact finds no frame there that the file lacks. A
  // put of 21 bytes at offset 34 is noted as offset 34, length 21, and the next write starts at
  // 55.
  std::uint64_t pos = start;
  for (std::size_t i = 0; i < c.frames.size(); ++i) {
    const auto& [key, length] = c.frames[i];
    if (c.deletions[i])
      onDisk_.erase(key);
    else
      onDisk_[key] = FrameRef{pos, length};
    pos += length;
    // A later change to the same key keeps its entry, which its own undo relies on.
    if (auto t = touched_.find(key); t != touched_.end() && t->second == c.id) touched_.erase(t);
  }
  writePos_ = pos;

  if (wantsCompaction()) {
    // The change itself is durable: a failed compaction leaves the box file as it was and is only
    // reported here, not to the writer.
    try {
      co_await compact();
    } catch (const std::exception& e) {
      console::error("Record store: {}: {}", name_, e.what());
    }
  }
}

// Runs while holding writes_, so no write interleaves.
Task<void> Box::compact() {
  // Changes staged but not yet written have no new frame here; their commits append to the new
  // file once they get the lock. Deletion frames have no entry, so they vanish with the old file.
  std::vector<std::pair<Key, FrameRef>> live(onDisk_.begin(), onDisk_.end());
  std::sort(live.begin(), live.end(), [](const auto& a, const auto& b) { return a.second.offset < b.second.offset; });
  struct Result {
    int fd = -1;
    std::string syncError;
  };
  auto job = [fd = fd_, live, boxFile = file(), compactFile = folder_ / (name_ + ".compact"),
              folder = folder_]() -> Result {
    std::string out;
    for (const auto& [key, ref] : live) {
      std::string frame = readAt(fd, ref.offset, ref.length);
      if (frame.size() < ref.length) throw RecordStoreError("Could not compact box: Unexpected EOF.");
      out += frame;
    }
    // The descriptor of the new file stays open across the rename: once the rename is done, it is
    // the box file's, whatever follows.
    Result r;
    r.fd = openFile(compactFile, O_RDWR | O_CREAT | O_TRUNC);
    try {
      writeDurably(r.fd, out, 0);
      if (::fsync(r.fd) != 0) throw fileError("fsync", compactFile);
      fs::rename(compactFile, boxFile);
    } catch (...) {
      ::close(r.fd);
      throw;
    }
    // Rethrowing here would lose the new descriptor and leave fd_ on the replaced file, where no
    // later open would find what is written. The error travels in the result instead.
    try {
      syncFolder(folder);
    } catch (const std::exception& e) {
      r.syncError = e.what();
    }
    return r;
  };
  Result r = co_await runOn(writer(), std::move(job));
  ::close(fd_);
  fd_ = r.fd;
  std::uint64_t pos = 0;
  // The new offsets are running sums: live frames of 21 and 13 bytes land at 0 and 21, and
  // writePos_ becomes 34.
  for (const auto& [key, ref] : live) {
    onDisk_[key] = FrameRef{pos, ref.length};
    pos += ref.length;
  }
  writePos_ = pos;
  superseded_ = 0;
  if (!r.syncError.empty())
    console::error("Record store: {} was compacted, but its folder could not be synced: {}", name_, r.syncError);
}

Task<void> Box::put(Key key, std::any value) {
  // stage would take an empty value for a deletion.
  if (!value.has_value()) throw RecordStoreError("A record needs a value");
  Change c = begin();
  stage(c, key, std::move(value));
  co_await commit(std::move(c));
}

Task<std::uint32_t> Box::add(std::any value) {
  if (!value.has_value()) throw RecordStoreError("A record needs a value");
  if (highestKey_ >= std::int64_t(UINT32_MAX)) throw RecordStoreError("No whole-number key left in " + name_);
  // No wait lies between choosing the key and staging it, so two adds under way cannot take the
  // same one.
  const auto key = static_cast<std::uint32_t>(highestKey_ + 1);
  Change c = begin();
  stage(c, key, std::move(value));
  co_await commit(std::move(c));
  co_return key;
}

Task<void> Box::putAt(std::size_t position, std::any value) {
  if (position >= records_.size()) throw std::out_of_range("Position " + std::to_string(position) + " is out of range");
  // Positions shift as records come and go, so the position is turned into a key at once.
  Key key = std::next(records_.begin(), std::ptrdiff_t(position))->first;
  co_await put(std::move(key), std::move(value));
}

Task<void> Box::remove(Key key) {
  // Looks at memory, which already shows changes whose write is still under way.
  if (!records_.contains(key)) co_return;
  Change c = begin();
  stage(c, key, std::any());
  co_await commit(std::move(c));
}

Task<void> Box::removeAt(std::size_t position) {
  if (position >= records_.size()) throw std::out_of_range("Position " + std::to_string(position) + " is out of range");
  Key key = std::next(records_.begin(), std::ptrdiff_t(position))->first;
  co_await remove(std::move(key));
}

// ---- Store --------------------------------------------------------------------------------------

namespace {
struct StoreState {
  std::optional<fs::path> folder;
  std::unordered_map<std::string, std::shared_ptr<Box>> boxes;
};
StoreState& state() {
  static StoreState s;
  return s;
}
}  // namespace

void RecordStore::init(fs::path folder) {
  std::string text = folder.string();
  // A lone "/" is kept, or the root would become an empty path.
  if (!text.empty() && (text.back() == '\\' || text.back() == '/') && text.size() > 1) text.pop_back();
  folder = text;
  fs::create_directories(folder);
  // Boxes already open stay in the folder they were opened in, and openBox goes on returning them
  // until closeAll.
  state().folder = folder;
}

std::shared_ptr<Box> RecordStore::openBox(const std::string& name, std::type_index recordType) {
  auto& s = state();
  if (!s.folder) throw RecordStoreError("The record store has no folder yet");
  if (!recordTypeFor(recordType))
    throw RecordStoreError(std::string("No record type registered for ") + recordType.name());
  // The lower-cased name is both map key and file name, so "Users" and "users" are one box.
  std::string key = lower(name);
  if (auto it = s.boxes.find(key); it != s.boxes.end()) {
    if (it->second->recordType() != recordType)
      throw RecordStoreError("Box " + key + " is open for another record type");
    return it->second;
  }
  std::shared_ptr<Box> box(new Box(key, *s.folder, recordType));
  // Opened before it enters the map: if open throws, the box is destroyed, its lock is released,
  // and a later call can try again.
  box->open();
  s.boxes.emplace(key, box);
  return box;
}

void RecordStore::closeAll() {
  // Each box is closed explicitly, because other holders may keep it alive after the map lets go.
  for (auto& [name, box] : state().boxes) box->close();
  state().boxes.clear();
  state().folder.reset();
}

}  // namespace cvm::records
