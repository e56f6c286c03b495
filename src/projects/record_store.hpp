#pragma once
// A small embedded record store: named boxes of records under whole-number (or text) keys, each box
// held whole in memory and persisted as an append-only file of checksummed frames.
//
// Box file "<name lower-cased>.box" (no header), frames back to back, integers little-endian:
//   u32 length (whole frame, this field and the checksum included, >= 8)
//   u8  key kind: 0 whole number, 1 text
//   key: u32, or u8 n + n bytes of UTF-8
//   value (absent in a deletion frame): u8 type byte (record type id + 32) + the record's fields
//   u32 CRC-32 (zlib's) of every byte before it
// A record's fields are texts: u32 byte count + UTF-8 bytes.
//
// Other files per box: "<name>.compact" (the new box file while a compaction copies; it is renamed
// over the box file when complete) and "<name>.lock" (held under an exclusive flock while open).
//
// Durability: a change is acknowledged only after its frames are on disk (fdatasync); a compaction
// is synced before its rename and the folder after it, so a crash at any point keeps every
// acknowledged record. A damaged tail is cut off at open (its bytes are kept beside the box file in
// "<box file>.cut-<milliseconds since 1970>" so that nothing is thrown away unseen).
//
// A box holds records of one registered type, named when it opens: a frame of any other type makes
// the open fail, and a change with another type is refused.
//
// Everything runs on the loop; file writes go to the store's own writer thread, one at a time per
// box, so that they never queue behind other blocking work.
#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include "util/runtime.hpp"
#include "core/settings/async_lock.hpp"

namespace cvm::records {

// A failure of the store: a box that cannot be opened, a bad registration, a failed write.
struct RecordStoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Whole-number keys order before text keys; numbers numerically, texts by their bytes.
using Key = std::variant<std::uint32_t, std::string>;

std::uint32_t crc32(std::string_view bytes);

// Writes a record's fields.
class FieldWriter {
 public:
  explicit FieldWriter(std::string& out) : out_(out) {}
  void text(std::string_view value);

 private:
  std::string& out_;
};

// Reads a record's fields; text() throws ValueEnded when the value holds no further complete text.
class FieldReader {
 public:
  struct ValueEnded : std::runtime_error {
    ValueEnded() : std::runtime_error("record value ended") {}
  };
  explicit FieldReader(std::string_view bytes) : rest_(bytes) {}
  std::string text();
  std::optional<std::string> optionalText();  // none when the value has ended

 private:
  std::string_view rest_;
};

// A registered record type: id 0..223, written with type byte id + 32.
struct RecordType {
  std::uint8_t id = 0;
  std::type_index type = typeid(void);
  std::function<void(const std::any&, FieldWriter&)> write;
  std::function<std::any(FieldReader&)> read;  // throws FieldReader::ValueEnded when too short
};

// The process-wide registry. Registering the same id again for the same C++ type is a no-op (so a
// start after a failed first open can open the store); another type under a taken id, or an id
// outside 0..223, throws RecordStoreError.
void registerRecordType(RecordType type);
const RecordType* recordTypeById(std::uint8_t id);
const RecordType* recordTypeFor(std::type_index type);
void clearRecordTypes();  // tests

template <class T>
void registerRecordType(std::uint8_t id, void (*write)(const T&, FieldWriter&), T (*read)(FieldReader&)) {
  registerRecordType(RecordType{
      id, typeid(T), [write](const std::any& v, FieldWriter& w) { write(std::any_cast<const T&>(v), w); },
      [read](FieldReader& r) -> std::any { return read(r); }});
}

// ---- Frames -------------------------------------------------------------------------------------

// Encodes one frame: a record frame when value holds a registered type, a deletion frame when empty.
std::string encodeFrame(const Key& key, const std::any& value);

struct ParsedFrame {
  Key key;
  std::any value;  // empty for a deletion frame
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};

struct ParsedFile {
  std::vector<ParsedFrame> frames;
  std::uint64_t validLength = 0;  // where parsing stopped: the file is cut here when shorter than it
  std::string stopReason;         // empty when every byte belonged to a frame
};

// Parses a whole box file. Stops (without failing) at a frame that is cut short, has a length below
// 8 or a wrong checksum. Throws RecordStoreError for a frame whose checksum matches but whose key
// kind, record type or value cannot be read, and for a record of another type than `only` when given.
ParsedFile parseFrames(std::string_view bytes, const RecordType* only = nullptr);

// Tests: while set, every sync of the store's folder fails as a failing disk would make it.
void failFolderSyncs(bool fail);

// ---- Boxes --------------------------------------------------------------------------------------

class Box : public std::enable_shared_from_this<Box> {
 public:
  const std::type_index& recordType() const { return type_; }
  ~Box();
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;

  const std::string& name() const { return name_; }
  bool isEmpty() const { return records_.empty(); }
  std::size_t length() const { return records_.size(); }
  std::vector<Key> keys() const;
  std::vector<std::any> values() const;
  const std::any* get(const Key& key) const;

  template <class T>
  std::vector<T> valuesAs() const {
    std::vector<T> out;
    out.reserve(records_.size());
    for (const auto& [k, v] : records_) out.push_back(std::any_cast<const T&>(v));
    return out;
  }
  template <class T>
  const T* getAs(const Key& key) const {
    const std::any* v = get(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Changes enter memory when the task starts (before it first waits); the task completes when the
  // change is on disk and throws the write's error after undoing the change in memory.
  Task<void> put(Key key, std::any value);
  // Under the highest whole-number key seen plus one (0 in a new box); returns the key.
  Task<std::uint32_t> add(std::any value);
  // Keeps the key of the record at that position; throws std::out_of_range outside 0..length-1.
  Task<void> putAt(std::size_t position, std::any value);
  // A key that holds no record writes nothing.
  Task<void> remove(Key key);
  // Throws std::out_of_range outside 0..length-1.
  Task<void> removeAt(std::size_t position);

  // Bookkeeping, for tests and diagnostics.
  std::size_t supersededCount() const { return superseded_; }
  std::uint64_t fileLength() const { return writePos_; }
  std::filesystem::path file() const;

 private:
  friend class RecordStore;
  Box(std::string name, std::filesystem::path folder, std::type_index type);
  void open();
  void close();

  struct FrameRef {
    std::uint64_t offset;
    std::uint32_t length;
  };
  struct Undo {
    Key key;
    std::optional<std::any> before;
    bool counted;  // the change added one to the superseded count for this key
  };
  struct Change {
    std::uint64_t id = 0;
    std::string bytes;
    std::vector<std::pair<Key, std::uint32_t>> frames;  // key and frame length, in write order
    std::vector<bool> deletions;
    std::vector<Undo> undo;
  };

  Change begin();
  void stage(Change& c, const Key& key, std::any value);  // empty value: deletion
  void noteKey(const Key& key);
  Task<void> commit(Change c);
  void undo(const Change& c);
  bool wantsCompaction() const;
  Task<void> compact();

  std::string name_;
  std::filesystem::path folder_;
  std::type_index type_;
  int fd_ = -1;
  int lockFd_ = -1;
  std::uint64_t writePos_ = 0;
  std::map<Key, std::any> records_;
  std::map<Key, std::uint64_t> touched_;  // keys whose last change is not yet written, by change id
  std::map<Key, FrameRef> onDisk_;  // the live frame of each key that the file holds
  std::size_t superseded_ = 0;
  std::int64_t highestKey_ = -1;
  std::uint64_t nextChange_ = 1;
  AsyncLock writes_;
};

// The store: one folder, boxes opened once by name (compared lower-cased).
class RecordStore {
 public:
  // Removes one trailing "/" or "\", creates the folder with its parents when missing.
  static void init(std::filesystem::path folder);
  // Opens a box of records of one registered type. Throws RecordStoreError when the store has no
  // folder, the type is not registered or differs from the one the box was opened with, the lock is
  // held by another process, or the file holds a frame that cannot be read or is of another type.
  static std::shared_ptr<Box> openBox(const std::string& name, std::type_index recordType);
  template <class T>
  static std::shared_ptr<Box> openBox(const std::string& name) {
    return openBox(name, typeid(T));
  }
  // Closes every open box (their files and locks; later changes through a box still held fail) and
  // forgets the folder. Tests and shutdown.
  static void closeAll();
};

}  // namespace cvm::records
