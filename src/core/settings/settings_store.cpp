/*
 * Settings live in an SQLite table whose values are sealed with AES-256-GCM, and in a decrypted
 * mirror in memory that answers the reads. Opening checks the database, loads or creates the key
 * file and unseals the rows into the mirror before the writer thread starts. A change is sealed,
 * applied to the mirror at once and then queued for the writer thread, which makes it durable,
 * settles the mirror and reports the result. A mutex guards the mirror, because callers and the
 * writer thread both touch it.
 */
#include "core/settings/settings_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/paths.hpp"

namespace cvm {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// First byte of every sealed value: the layout below (version, nonce, ciphertext, tag).
constexpr unsigned char kSealVersion = 1;

using Key = std::array<unsigned char, kKeySize>;

// Allocation may fail and leave ctx null, so users test it before the first call; freeing a null
// context does nothing.
struct EvpCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~EvpCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// The key name is the associated data, so a sealed value only opens under the key it was written for.
std::string seal(const Key& key, const std::string& name, const std::string& plain) {
  // GCM adds no padding, so the ciphertext is as long as the plain text: a 5-byte value takes 1 +
  // 12 + 5 + 16 = 34 bytes.
  std::string out(1 + kNonceSize + plain.size() + kTagSize, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  p[0] = kSealVersion;
  unsigned char* nonce = p + 1;
  unsigned char* body = nonce + kNonceSize;
  // Each sealing needs a fresh nonce, since GCM loses its protection when a nonce repeats under
  // the same key.
  if (RAND_bytes(nonce, kNonceSize) != 1)
    throw SettingsStoreError("Settings store: no random nonce available");
  EvpCtx c;
  int len = 0;
  // The order is fixed: the name goes in with a null output buffer as associated data, then the
  // plain text, and the tag can be fetched only after the final step.
  bool ok = c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
            EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(name.data()),
                              int(name.size())) == 1 &&
            EVP_EncryptUpdate(c.ctx, body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                              int(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c.ctx, body + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, body + plain.size()) == 1;
  if (!ok) throw SettingsStoreError("Settings store: sealing a value failed");
  return out;
}

std::optional<std::string> unseal(const Key& key, const std::string& name, const void* data,
                                  std::size_t size) {
  // The smallest sealed value is 29 bytes, which is an empty string; anything shorter cannot hold
  // all the parts.
  if (size < 1 + kNonceSize + kTagSize) return std::nullopt;
  const auto* p = static_cast<const unsigned char*>(data);
  if (p[0] != kSealVersion) return std::nullopt;
  const unsigned char* nonce = p + 1;
  const unsigned char* body = nonce + kNonceSize;
  const std::size_t bodySize = size - 1 - kNonceSize - kTagSize;
  std::string plain(bodySize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  std::array<unsigned char, kTagSize> tag;
  std::memcpy(tag.data(), body + bodySize, kTagSize);
  EvpCtx c;
  int len = 0;
  // The expected tag must be set before the final step, which compares it. Until that step
  // succeeds the decrypted bytes are unverified, so they are returned only afterwards.
  bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
            EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(name.data()),
                              int(name.size())) == 1 &&
            EVP_DecryptUpdate(c.ctx, out, &len, body, int(bodySize)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c.ctx, out + len, &len) == 1;
  if (!ok) return std::nullopt;
  return plain;
}

// Syncing the directory makes a new or renamed entry survive a crash; syncing the file alone
// covers only its contents. This is best effort, and a failure is not reported.
void fsyncDir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string errnoText() { return std::strerror(errno); }

// Reads the key file: the key, std::nullopt when the file is missing; throws when it is unreadable.
// A file of the wrong size comes back as an empty optional in `damaged`.
std::optional<Key> readKeyFile(const fs::path& file, bool& damaged) {
  damaged = false;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw SettingsStoreError(fmt::format("Settings key {} cannot be read: {}", file.string(), errnoText()));
  }
  Key key;
  // One byte more than a key, so that an overlong file shows: a 40-byte file fills 33 bytes here
  // and is found damaged, where a 32-byte buffer would accept its beginning.
  std::array<unsigned char, kKeySize + 1> buf;
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    // A signal can interrupt the read before any data arrives, which is no reason to give up.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += std::size_t(n);
  }
  ::close(fd);
  if (got != kKeySize) {
    damaged = true;
    // OPENSSL_cleanse is used because a plain memset of a dying buffer may be optimized away.
    OPENSSL_cleanse(buf.data(), buf.size());
    return std::nullopt;
  }
  std::memcpy(key.data(), buf.data(), kKeySize);
  OPENSSL_cleanse(buf.data(), buf.size());
  return key;
}

// Writes a new random key to a private temporary file and moves it into place. With `replace` false
// the final name is taken with link(), which fails when another process made the key first.
void createKeyFile(const fs::path& file, bool replace) {
  Key key;
  if (RAND_bytes(key.data(), kKeySize) != 1)
    throw SettingsStoreError("Settings store: no random key available");
  fs::path tmp = file;
  // The process id keeps two processes that start together from sharing a temporary file; a
  // leftover of the same name is removed first.
  tmp += fmt::format(".{}.tmp", ::getpid());
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw SettingsStoreError(
        fmt::format("Settings key {} cannot be created: {}", file.string(), errnoText()));
  }
  // The contents reach the disk before the final name exists, so a crash cannot leave that name on
  // a partly written key.
  bool ok = ::write(fd, key.data(), kKeySize) == ssize_t(kKeySize) && ::fsync(fd) == 0;
  ::close(fd);
  OPENSSL_cleanse(key.data(), key.size());
  int linked = -1;
  if (ok) linked = replace ? ::rename(tmp.c_str(), file.c_str()) : ::link(tmp.c_str(), file.c_str());
  // Saved at once, because the unlink below may change errno.
  int linkErrno = errno;
  ::unlink(tmp.c_str());
  // When link() finds the name taken, another process has already made a key. That counts as
  // success, and the caller reads that file.
  if (!ok || (linked != 0 && !(linkErrno == EEXIST && !replace))) {
    throw SettingsStoreError(
        fmt::format("Settings key {} cannot be created: {}", file.string(), std::strerror(linkErrno)));
  }
  fsyncDir(file.parent_path());
}

// Finalizes the statement on every way out, exceptions included; finalizing a null statement is
// harmless.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

}  // namespace

struct SettingsStore::Impl {
  fs::path dbFile;
  fs::path keyFile;
  Key key{};
  sqlite3* db = nullptr;

  // The mirror in insertion order: `order` maps a position to its key, `entries` a key to its
  // position and value. An update keeps the position, as the table keeps the rowid.
  struct Entry {
    std::uint64_t seq;
    std::string value;
  };
  // Guards the mirror and its counters below. open() fills the mirror without it, since no other
  // thread can reach the object yet.
  mutable std::mutex mu;
  std::unordered_map<std::string, Entry> entries;
  std::map<std::uint64_t, std::string> order;
  std::uint64_t nextSeq = 1;
  // The newest change of each key whose durable write is still pending, so that a failed write can
  // put back what the key held before without undoing a later change.
  std::unordered_map<std::string, std::uint64_t> pendingChange;
  // Ids are shared by all keys, so an id names exactly one change.
  std::uint64_t nextChange = 1;

  // One writer thread keeps the durable writes in the order they were made.
  asio::io_context writer{1};
  // Keeps writer.run() from returning whenever the queue is empty.
  asio::executor_work_guard<asio::io_context::executor_type> writerGuard = asio::make_work_guard(writer);
  std::thread writerThread;

  // The order matters: dropping the guard lets run() return once the queued changes are done, the
  // join waits for that, and only then may the database close. If open() threw, the thread never
  // started but the database handle may still need closing.
  ~Impl() {
    writerGuard.reset();
    if (writerThread.joinable()) writerThread.join();
    if (db) sqlite3_close_v2(db);
    OPENSSL_cleanse(key.data(), key.size());
  }

  [[noreturn]] void fail(const std::string& what) const {
    // The low byte is the primary result code. An extended code such as 267 (SQLITE_CORRUPT_VTAB)
    // becomes 11, SQLITE_CORRUPT, and is still recognized as damage.
    int code = sqlite3_errcode(db) & 0xff;
    bool damaged = code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
    throw SettingsStoreError(fmt::format("Settings store {} {}: {}: {}", dbFile.string(),
                                         damaged ? "is damaged" : "cannot be opened", what,
                                         sqlite3_errmsg(db)));
  }

  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sql);
  }

  void open() {
    int rc = sqlite3_open_v2(dbFile.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      // SQLite usually returns a handle even when opening fails, and it carries the better
      // message; without one, only the code can be described.
      std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      throw SettingsStoreError(fmt::format("Settings store {} cannot be opened: {}", dbFile.string(), msg));
    }
    // The journal files take the database file's mode, so this keeps them private too.
    ::chmod(dbFile.c_str(), 0600);
    // Waits up to 5000 ms for another connection's lock before a statement fails as busy.
    sqlite3_busy_timeout(db, 5000);
    exec("PRAGMA journal_mode=WAL");
    // In WAL mode, FULL syncs the log at each commit, so a finished write survives a power loss.
    exec("PRAGMA synchronous=FULL");
    checkIntegrity();
    exec("CREATE TABLE IF NOT EXISTS kv(key TEXT PRIMARY KEY, value BLOB)");

    // The sealed rows are collected first, because whether a missing key may be replaced depends
    // on whether any rows exist.
    std::vector<std::tuple<std::int64_t, std::string, std::string>> rows;
    {
      Statement s;
      if (sqlite3_prepare_v2(db, "SELECT rowid, key, value FROM kv ORDER BY rowid", -1, &s.stmt, nullptr) !=
          SQLITE_OK) {
        fail("reading the values");
      }
      while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW) {
        // The types are checked before the values are fetched, as fetching may convert them. The
        // check also rules out NULL keys, which SQLite allows in a TEXT primary key.
        if (sqlite3_column_type(s.stmt, 1) != SQLITE_TEXT || sqlite3_column_type(s.stmt, 2) != SQLITE_BLOB) {
          throw SettingsStoreError(
              fmt::format("Settings store {} is damaged: a row of an unknown kind", dbFile.string()));
        }
        const auto* k = reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, 1));
        const void* blob = sqlite3_column_blob(s.stmt, 2);
        rows.emplace_back(sqlite3_column_int64(s.stmt, 0), std::string(k, sqlite3_column_bytes(s.stmt, 1)),
                          std::string(static_cast<const char*>(blob), sqlite3_column_bytes(s.stmt, 2)));
      }
      if (rc != SQLITE_DONE) fail("reading the values");
    }

    // Must come before the loop, which unseals with this key.
    loadKey(!rows.empty());
    for (auto& [rowid, name, sealed] : rows) {
      auto plain = unseal(key, name, sealed.data(), sealed.size());
      // One value that does not open stops the whole store from opening, rather than being dropped
      // silently.
      if (!plain) {
        throw SettingsStoreError(
            fmt::format("Settings store {} is damaged: the value of \"{}\" fails authentication (wrong key "
                        "{} or altered data)",
                        dbFile.string(), name, keyFile.string()));
      }
      // Positions are numbered afresh in rowid order: rowids 3, 7 and 9 become positions 1, 2 and
      // 3.
      order.emplace(nextSeq, name);
      entries.emplace(name, Entry{nextSeq++, std::move(*plain)});
    }
    // Started last, so a failure above leaves no thread behind and the loading code has the
    // database to itself.
    writerThread = std::thread([this] { writer.run(); });
  }

  void checkIntegrity() {
    Statement s;
    if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &s.stmt, nullptr) != SQLITE_OK)
      fail("integrity check");
    int rc = sqlite3_step(s.stmt);
    if (rc != SQLITE_ROW) fail("integrity check");
    // A sound database gives the single row "ok"; otherwise the rows describe problems, of which
    // the first is reported.
    std::string result = reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, 0));
    if (result != "ok") {
      throw SettingsStoreError(fmt::format("Settings store {} is damaged: {}", dbFile.string(), result));
    }
  }

  // A store that holds values needs the key that sealed them; only an empty store may get a new one.
  void loadKey(bool holdsValues) {
    bool damaged = false;
    auto k = readKeyFile(keyFile, damaged);
    if (!k && holdsValues) {
      throw SettingsStoreError(fmt::format("Settings store {} holds values but its key {} is {}",
                                           dbFile.string(), keyFile.string(),
                                           damaged ? "damaged" : "missing"));
    }
    if (!k) {
      // A damaged file is replaced by rename, while a missing one is created by link, so that a
      // key made meanwhile by another process is kept.
      createKeyFile(keyFile, damaged);
      // Read back from the file instead of reusing the generated bytes, because the other
      // process's key may be the one in place.
      k = readKeyFile(keyFile, damaged);
      if (!k) throw SettingsStoreError(fmt::format("Settings key {} cannot be created", keyFile.string()));
    }
    key = *k;
    OPENSSL_cleanse(k->data(), k->size());
  }

  // --- writer thread ---

  void storeRow(const std::string& name, const std::string& sealed) {
    Statement s;
    // The upsert keeps the rowid of an existing key and so its place in the order; INSERT OR
    // REPLACE would give it a new one.
    const char* sql =
        "INSERT INTO kv(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value";
    if (sqlite3_prepare_v2(db, sql, -1, &s.stmt, nullptr) != SQLITE_OK ||
        sqlite3_bind_text(s.stmt, 1, name.data(), int(name.size()), SQLITE_STATIC) != SQLITE_OK ||
        sqlite3_bind_blob(s.stmt, 2, sealed.data(), int(sealed.size()), SQLITE_STATIC) != SQLITE_OK ||
        sqlite3_step(s.stmt) != SQLITE_DONE) {
      throw SettingsStoreError(fmt::format("Settings store {}: writing \"{}\" failed: {}", dbFile.string(),
                                           name, sqlite3_errmsg(db)));
    }
  }

  // Deleting a key that has no row succeeds, since the statement still ends with SQLITE_DONE.
  void deleteRow(const std::string& name) {
    Statement s;
    if (sqlite3_prepare_v2(db, "DELETE FROM kv WHERE key = ?1", -1, &s.stmt, nullptr) != SQLITE_OK ||
        sqlite3_bind_text(s.stmt, 1, name.data(), int(name.size()), SQLITE_STATIC) != SQLITE_OK ||
        sqlite3_step(s.stmt) != SQLITE_DONE) {
      throw SettingsStoreError(fmt::format("Settings store {}: deleting \"{}\" failed: {}", dbFile.string(),
                                           name, sqlite3_errmsg(db)));
    }
  }

  // --- mirror (any thread, under mu) ---

  struct Change {
    std::string name;
    std::uint64_t id;
    // Empty when the key did not exist before the change.
    std::optional<Entry> before;
  };

  Change changeMirror(const std::string& name, const std::string* value) {
    std::lock_guard lock(mu);
    Change c{name, nextChange++, std::nullopt};
    // Replaces the id of an earlier pending change to this key, which turns that change's settle()
    // into a no-op.
    pendingChange[name] = c.id;
    auto it = entries.find(name);
    if (it != entries.end()) c.before = it->second;
    if (value) {
      if (it != entries.end()) {
        it->second.value = *value;
      } else {
        order.emplace(nextSeq, name);
        entries.emplace(name, Entry{nextSeq++, *value});
      }
    } else if (it != entries.end()) {
      order.erase(it->second.seq);
      entries.erase(it);
    }
    return c;
  }

  // After the durable write: on failure, the key goes back to what it held before the change, unless
  // a later change of the same key is already on its way.
  void settle(const Change& c, bool failed) {
    std::lock_guard lock(mu);
    auto p = pendingChange.find(c.name);
    // If a key is set to "1" as change 5 and to "2" as change 6, a failure of 5 finds 6 pending
    // and leaves "2" in the mirror.
    if (p == pendingChange.end() || p->second != c.id) return;
    pendingChange.erase(p);
    if (!failed) return;
    if (auto it = entries.find(c.name); it != entries.end()) {
      order.erase(it->second.seq);
      entries.erase(it);
    }
    if (c.before) {
      // The old position is restored with the value, so a key whose removal failed returns to its
      // former place in readAll().
      order.emplace(c.before->seq, c.name);
      entries.emplace(c.name, *c.before);
    }
  }

  // Runs one durable change on the writer thread; `done` gets the failure, if any, on that thread.
  template <class Done>
  void apply(std::string name, std::optional<std::string> value, Done done) {
    std::optional<std::string> sealed;
    // Sealing comes before the mirror changes, so if it throws, nothing has to be undone.
    if (value) sealed = seal(key, name, *value);
    // From here on reads see the new value, although it is not yet durable.
    Change c = changeMirror(name, value ? &*value : nullptr);
    asio::post(writer,
               [this, c = std::move(c), sealed = std::move(sealed), done = std::move(done)]() mutable {
                 std::exception_ptr e;
                 try {
                   if (sealed)
                     storeRow(c.name, *sealed);
                   else
                     deleteRow(c.name);
                 } catch (...) {
                   e = std::current_exception();
                 }
                 // Settled before reporting, so a caller that learns of a failure already finds
                 // the mirror restored.
                 settle(c, e != nullptr);
                 done(e);
               });
  }

  Task<void> change(std::string name, std::optional<std::string> value) {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        [&](auto handler) {
          apply(std::move(name), std::move(value),
                [ex, h = std::move(handler)](std::exception_ptr e) mutable {
                  // The result arrives on the writer thread; posting it to the caller's executor
                  // resumes the coroutine where it was running.
                  asio::post(ex, [h = std::move(h), e]() mutable { std::move(h)(e); });
                });
        },
        asio::use_awaitable);
  }

  // Blocks the calling thread until the change is durable and rethrows its failure. It must not
  // run on the writer thread, which would then wait for itself.
  void changeNow(const std::string& name, std::optional<std::string> value) {
    std::promise<void> done;
    auto finished = done.get_future();
    apply(name, std::move(value), [&done](std::exception_ptr e) {
      if (e)
        done.set_exception(e);
      else
        done.set_value();
    });
    finished.get();
  }
};

namespace {
std::mutex instanceMu;
std::unique_ptr<SettingsStore> instancePtr;
}  // namespace

// If the constructor throws, the pointer stays empty and the next call tries again.
SettingsStore& SettingsStore::instance() {
  std::lock_guard lock(instanceMu);
  if (!instancePtr) instancePtr = std::make_unique<SettingsStore>(paths::configDir() / "settings.db");
  return *instancePtr;
}

// Destroying the store waits for its queued writes. References from earlier instance() calls are
// invalid afterwards.
void SettingsStore::resetInstance() {
  std::lock_guard lock(instanceMu);
  instancePtr.reset();
}

SettingsStore::SettingsStore(const std::filesystem::path& databaseFile) : impl_(std::make_unique<Impl>()) {
  impl_->dbFile = databaseFile;
  impl_->keyFile = databaseFile.parent_path() / "settings.key";
  impl_->open();
}

// Defined here because deleting Impl needs its complete type.
SettingsStore::~SettingsStore() = default;

// Returns a copy made under the lock, so later changes cannot affect it. The database is not
// consulted.
std::optional<std::string> SettingsStore::read(const std::string& key) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->entries.find(key);
  if (it == impl_->entries.end()) return std::nullopt;
  return it->second.value;
}

std::vector<std::pair<std::string, std::string>> SettingsStore::readAll() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::pair<std::string, std::string>> all;
  all.reserve(impl_->order.size());
  // The map iterates by ascending position, which gives insertion order. at() finds every name
  // because both maps change together under the lock.
  for (const auto& [seq, name] : impl_->order) all.emplace_back(name, impl_->entries.at(name).value);
  return all;
}

Task<void> SettingsStore::write(std::string key, std::string value) {
  return impl_->change(std::move(key), std::move(value));
}

Task<void> SettingsStore::remove(std::string key) { return impl_->change(std::move(key), std::nullopt); }

void SettingsStore::writeNow(const std::string& key, const std::string& value) {
  impl_->changeNow(key, value);
}

void SettingsStore::removeNow(const std::string& key) { impl_->changeNow(key, std::nullopt); }

}  // namespace cvm
