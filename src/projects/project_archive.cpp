/*
 * Packs text into a password-encrypted ZIP entry and takes it out again, in memory throughout.
 * Reading goes through openProjectFile, which chains readEncEntry, keyFromPassword and decrypt;
 * for writing, the caller combines keyFromPassword, encrypt and writeArchive and supplies the
 * initialisation vector. The functions share no state, and libzip handles are held by small
 * deleters. A refused archive raises ArchiveError, while a password of the wrong length or text
 * that is not UTF-8 raises std::invalid_argument.
 */
#include "projects/project_archive.hpp"

#include <zip.h>

#include <memory>
#include <optional>

#include "projects/account_crypto.hpp"
#include "util/text_codec.hpp"

namespace cvm::project_archive {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kArchiveIvSize = 16;

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", stored as C3 A9,
// counts once.
std::size_t codePointCount(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

// Discarding frees the handle without writing anything, so an archive that is to be kept must go
// through zip_close and then be released from its pointer.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct SourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};

// Copies the message before zip_error_fini, which may free the string that zip_error_strerror
// returned.
std::string zipErrorText(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

// A name that reaches outside the folder it would be unpacked in: absolute, a drive, or a ".." part.
bool leavesArchive(std::string_view name) {
  if (name.empty()) return false;
  if (name.front() == '/' || name.front() == '\\') return true;
  if (name.size() >= 2 && name[1] == ':') return true;
  std::size_t start = 0;
  // The last part ends at the end of the name, which moves start past it and stops the loop:
  // "a/.." gives "a", then "..", and is refused, while "a..b" is a single harmless part.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::string keyFromPassword(std::string_view password) {
  std::string key(password);
  const std::size_t chars = codePointCount(password);
  // The padding is counted in characters but the check below in bytes. "abc" gets 29 zeros and
  // gives 32 bytes; "é" gets 31 zeros and gives 33 bytes, so it is refused.
  if (chars < kKeySize) key.append(kKeySize - chars, '0');
  if (key.size() != kKeySize)
    throw std::invalid_argument("Invalid key length: the password gives " + std::to_string(key.size()) +
                                " bytes, AES-256 takes 32");
  return key;
}

std::string safeFileName(std::string_view requested) {
  const auto slash = requested.find_last_of("/\\");
  if (slash != std::string_view::npos) requested.remove_prefix(slash + 1);
  std::string name;
  for (char c : requested) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are kept, so multi-byte UTF-8 characters pass whole. The result can be
    // empty, as for "dir/".
    if (u < 0x20 || u == 0x7F || c == '"') continue;
    name.push_back(c);
  }
  return name;
}

// decrypt takes the first 16 bytes as the vector, so `iv` must be exactly that long for the text
// to come back.
std::string encrypt(std::string_view key, std::string_view iv, std::string_view text) {
  return std::string(iv) + account_crypto::aesCtrEncryptPadded(key, iv, text);
}

std::string decrypt(std::string_view key, std::string_view ivAndCipher) {
  if (ivAndCipher.size() < kArchiveIvSize) throw ArchiveError("Encrypted file too short.");
  std::string text = account_crypto::aesCtrDecryptPadded(key, ivAndCipher.substr(0, kArchiveIvSize), ivAndCipher.substr(kArchiveIvSize));
  // Counter mode turns a ciphertext into some bytes under whatever key, so a wrong password shows
  // only in what comes out: in the padding, or here.
  if (!text::isValidUtf8(text)) throw std::invalid_argument("The decrypted text is not UTF-8");
  return text;
}

std::string writeArchive(const std::string& entryName, std::string_view bytes, std::time_t modified) {
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_source_t, SourceFree> target(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!target) throw std::runtime_error(zipErrorText(&error));
  zip_source_keep(target.get());  // stays ours after the archive closes, to read the result from
  // A successful open takes over one of the two references to the buffer; `target` keeps the
  // other.
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(target.get(), ZIP_TRUNCATE, &error));
  if (!archive) {
    zip_source_free(target.get());  // the reference that the failed open did not take
    throw std::runtime_error(zipErrorText(&error));
  }
  auto fail = [&archive] { return std::runtime_error(zip_strerror(archive.get())); };
  // The final 0 leaves the bytes with the caller. libzip reads them in zip_close, so `bytes` must
  // stay valid until then.
  zip_source_t* data = zip_source_buffer(archive.get(), bytes.data(), bytes.size(), 0);
  if (!data) throw fail();
  const zip_int64_t index = zip_file_add(archive.get(), entryName.c_str(), data, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    // Only a successful add hands the source to the archive; after a failed one it is still ours
    // to free.
    zip_source_free(data);
    throw fail();
  }
  if (zip_set_file_compression(archive.get(), zip_uint64_t(index), ZIP_CM_STORE, 0) != 0 ||
      zip_file_set_mtime(archive.get(), zip_uint64_t(index), modified, 0) != 0)
    throw fail();
  // The entry is written here. On failure the handle stays open, so its error text can be read and
  // ZipCloser discards it; on success it is already freed, hence the release.
  if (zip_close(archive.get()) != 0) throw fail();
  archive.release();

  zip_source_t* out = target.get();
  if (zip_source_open(out) != 0) throw std::runtime_error("Cannot read the written ZIP archive");
  // An empty result stands for a failed seek, size or read alike, and is turned into one exception
  // after the source is closed.
  std::string result;
  if (zip_source_seek(out, 0, SEEK_END) == 0) {
    const zip_int64_t size = zip_source_tell(out);
    if (size > 0 && zip_source_seek(out, 0, SEEK_SET) == 0) {
      result.resize(std::size_t(size));
      if (zip_source_read(out, result.data(), zip_uint64_t(size)) != size) result.clear();
    }
  }
  zip_source_close(out);
  if (result.empty()) throw std::runtime_error("Cannot read the written ZIP archive");
  return result;
}

std::string readEncEntry(std::string_view bytes) {
  if (bytes.size() > kMaxArchiveBytes) throw ArchiveError("ZIP archive too large");
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) throw ArchiveError("Cannot read ZIP archive: " + zipErrorText(&error));
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!archive) {
    zip_source_free(source);
    throw ArchiveError("Cannot read ZIP archive: " + zipErrorText(&error));
  }
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  // The sign is tested first, because a negative count would become a huge number in the cast. 64
  // entries pass, 65 do not.
  if (count < 0 || std::size_t(count) > kMaxEntries) throw ArchiveError("ZIP archive holds too many entries");
  std::optional<zip_uint64_t> found;
  for (zip_uint64_t i = 0; i < zip_uint64_t(count); ++i) {
    const char* raw = zip_get_name(archive.get(), i, 0);
    if (!raw) throw ArchiveError("Cannot read ZIP archive: an entry has no name");
    const std::string_view name(raw);
    if (leavesArchive(name)) throw ArchiveError("ZIP archive names a path outside itself");
    // The loop goes on after the first match, so that the names behind it are checked as well.
    if (!found && name.size() >= 4 && name.ends_with(".enc")) found = i;
  }
  if (!found) throw ArchiveError("No .enc file found in ZIP archive");

  std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive.get(), *found, 0));
  if (!file) throw ArchiveError(std::string("Cannot read ZIP entry: ") + zip_strerror(archive.get()));
  std::string content;
  char chunk[64 * 1024];
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), chunk, sizeof chunk);
    if (n < 0) throw ArchiveError(std::string("Cannot read ZIP entry: ") + zip_file_strerror(file.get()));
    if (n == 0) break;
    // Counts the bytes really unpacked, not the size the archive declares, and does so before
    // appending, so `content` never exceeds the bound.
    if (content.size() + std::size_t(n) > kMaxEntryBytes) throw ArchiveError("ZIP entry too large");
    content.append(chunk, std::size_t(n));
  }
  return content;
}

std::string openProjectFile(std::string_view archive, std::string_view password) {
  const std::string content = readEncEntry(archive);
  // decrypt has the same test, but keyFromPassword would run before it; testing here reports a
  // short file ahead of an unusable password.
  if (content.size() < kArchiveIvSize) throw ArchiveError("Encrypted file too short.");
  return decrypt(keyFromPassword(password), content);
}

}  // namespace cvm::project_archive
