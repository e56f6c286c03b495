#pragma once
// The project file: a ZIP archive with one stored entry "<name>.enc" that holds a 16-byte
// initialisation vector followed by the AES-256-CTR ciphertext of the PKCS #7 padded project record.
// The key is the password extended on the right with "0" to 32 characters; only a 32-byte result is a
// key. Pure functions, so that they can run off the loop and be fuzzed.
#include <cstddef>
#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>

namespace cvm::project_archive {

// A failure with a message of our own; what() reads "Exception: <message>".
struct ArchiveError : std::runtime_error {
  explicit ArchiveError(const std::string& message) : std::runtime_error("Exception: " + message) {}
};

// A project record, and the project file that holds one, are at most this long: the import answers
// the record it read, which the browser then sends back whole, so that both take the same bound.
inline constexpr std::size_t kMaxProjectBytes = std::size_t(32) << 20;

// An imported archive is read within these bounds; beyond them it is refused. The entry holds the
// record's vector and ciphertext, so a record read from it stays under kMaxProjectBytes.
inline constexpr std::size_t kMaxArchiveBytes = kMaxProjectBytes;
inline constexpr std::size_t kMaxEntries = 64;
inline constexpr std::size_t kMaxEntryBytes = kMaxProjectBytes;

// The AES key of a password. Throws std::invalid_argument when it is not 32 bytes long.
std::string keyFromPassword(std::string_view password);

// The last component of a requested file name (after the last "/" or "\"), without control
// characters and double quotes, so that it can name a ZIP entry, a header value and a file.
std::string safeFileName(std::string_view requested);

// A file name takes at most this many bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;
// Whether an export's files "<name>.zip" and "<name>.enc" can be named with it (a name as
// safeFileName gives it).
inline bool fitsFileName(std::string_view name) { return name.size() + 4 <= kMaxFileNameBytes; }

// Initialisation vector followed by the ciphertext of the padded text.
std::string encrypt(std::string_view key, std::string_view iv, std::string_view text);
// The inverse; throws on a short or ragged ciphertext, a bad padding and text that is not UTF-8.
std::string decrypt(std::string_view key, std::string_view ivAndCipher);

// The archive with one stored entry of that name, dated `modified`.
std::string writeArchive(const std::string& entryName, std::string_view bytes, std::time_t modified);

// The bytes of the first entry, in the archive's order, whose name ends with ".enc". Throws
// ArchiveError for an archive that cannot be read, that breaks a bound, that names a path outside
// itself, or that holds no such entry ("No .enc file found in ZIP archive").
std::string readEncEntry(std::string_view archive);

// Password, then the archive's text: readEncEntry, "Encrypted file too short." under 16 bytes, decrypt.
std::string openProjectFile(std::string_view archive, std::string_view password);

}  // namespace cvm::project_archive
