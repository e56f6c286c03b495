#pragma once
// Projects: the stored camera records, templates, tool users and security profiles carried from one
// installation to another as an encrypted project file (project_archive.hpp), and the scheduled
// exports that write such a file into the Downloads folder.
#include <optional>
#include <string>
#include <vector>

#include "core/routes/reply.hpp"
#include "core/routes/request.hpp"
#include "projects/project_archive.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace cvm {

// The bodies of the project routes: a project record, or its file. The largest project we serve (10,000
// cameras and 200 templates of the most that a template may hold) takes about 24 MiB; a site of 10,000
// cameras with 200 full multi-sensor templates takes 8 MiB.
inline constexpr BodyRule kProjectBody{project_archive::kMaxProjectBytes};

class ProjectStorage {
 public:
  // The stored camera records (settings keys that are MAC addresses, values that are JSON objects),
  // in the store's order.
  static Task<std::vector<Json>> discoverAllCameras();
  // The stored templates that are, or decode to, JSON objects.
  static Task<std::vector<Json>> getBulkTemplate();

  // Texts passed as views must outlive the call (a request's body does).
  // {"fileName", "password", "data"} -> 200 application/zip, or 500 "Failed to generate ZIP: ...".
  static Task<Reply> getExportEncrypted(std::string_view requestText);
  // The project file's bytes and the password -> 200 with the project record's JSON text, or 500
  // {"error": ...}.
  static Task<Reply> getImportEncrypted(std::string_view archive, std::string password);
  // The project record's JSON text: merges its templates into the store and hands back what it kept.
  static Task<Reply> importedAfterDecryption(std::string_view recordText);
  // Export steps of getExportEncrypted, then writes "<Downloads folder>/<fileName>.zip" (replacing a
  // file of that name); answers like getExportEncrypted.
  static Task<Reply> getScheduledExportEncrypted(std::string requestText);

  // A project file from {"fileName", "password", "data"} and a fresh 16-byte initialisation vector:
  // the archive's bytes and the file name it was made for (reduced to a safe last component). Throws
  // on any failure. Pure: runs off the loop.
  struct ExportedFile {
    std::string fileName;
    std::string archive;
  };
  static ExportedFile exportProjectFile(std::string_view requestText, const std::string& iv);
  // The initialisation vector of an export, drawn on the loop: drawing on the blocking pool's threads
  // would give each its own random generator state, which is never released.
  static std::string newIv();
};

// The lists of an imported project record (a JSON object), read as the text streams by: each list
// entry decoded and kept when it has the keys its list needs. What is kept is held as the reply's
// text, not as values, so that a long list costs about its text. Throws on a record that is not a JSON
// object or a list that is not one.
// A template that reads as one, as the store keeps it: its "template" value and its JSON text.
struct TemplateText {
  Json name;
  std::string text;
};

struct ImportedLists {
  struct Kept {
    std::string json = "[";  // the JSON array of the kept entries, without its closing "]"
    std::size_t count = 0;
  };
  Kept templates, profiles, users, cameras;
  // Of the kept templates, those that the merge can store: readable as templates, named, not too long,
  // the first of each name, and no more than the store holds. Merging these stores what merging every
  // kept template would.
  // Each is held as the text the store keeps, with its name: an import waiting for the store holds
  // what it will write, not up to 200 decoded templates.
  std::vector<TemplateText> templatesToMerge;
  std::size_t unreadableTemplates = 0;  // kept templates that do not read as templates
};
ImportedLists readProjectRecord(std::string_view recordText);

// An export request {"fileName", "password", "data"}, read as it streams by: the file name (reduced to a
// safe last component), the password and "data" as the compact JSON text that dumpJson writes of it.
// Throws on text that is not such a request.
struct ExportRequest {
  std::string fileName, password, data;
};
ExportRequest readExportRequest(std::string_view requestText);

// The import's reading of one list entry: Base64 in either alphabet (percent-escapes resolved,
// padding optional) of UTF-8 JSON text. None when any step fails.
std::optional<Json> decodeProjectEntry(const Json& entry);
// URL-safe Base64 with "=" padding of the value's JSON text: the entries this system writes.
std::string encodeProjectEntry(const Json& value);

// The merge of imported templates into the stored list "bulkConfigData" (its stored text, or none):
// the list's text to write back. Stored entries stay as they are; a kept template is appended unless
// it does not read as a template (counted in `unreadable`), an entry of the merged list has the same
// "template" value, or the list is full.
std::string mergeTemplates(const std::optional<std::string>& stored, const std::vector<Json>& templates,
                           std::size_t* unreadable = nullptr);
// The same merge of templates already known to read as templates, each as its text.
std::string mergeTemplates(const std::optional<std::string>& stored, const std::vector<TemplateText>& templates);

}  // namespace cvm
