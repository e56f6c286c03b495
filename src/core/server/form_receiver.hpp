#pragma once
// A multipart form received while its body arrives: the fields in memory, each file part in a
// temporary file of its own, so that an upload is never whole in memory.
//
// The session calls feed() on the loop for every piece of the body; feed() only sorts the bytes.
// flush() does the file work: the session runs it on the blocking pool whenever pending() grows past
// a mebibyte, and reads no more of the body meanwhile, so that at most that much waits in memory.
// One session owns a receiver; it is never used from two threads at once.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/server/multipart.hpp"

namespace cvm {

class FormReceiver final : private MultipartReader::Events {
 public:
  static constexpr std::size_t kMaxParts = 1000;
  // The fields (parts without a file name) and the heads of all parts together.
  static constexpr std::size_t kMaxFieldBytes = BodyRule::kSmall;

  // How part files are written: ::write, or what a test puts in its place to make a disk fail.
  using WriteFunction = ssize_t (*)(int fd, const void* bytes, std::size_t size);
  static WriteFunction& writeFunction();

  // A content type that is not multipart/form-data becomes the form's error.
  FormReceiver(std::string_view contentType, std::filesystem::path folder);
  ~FormReceiver() override;
  FormReceiver(const FormReceiver&) = delete;
  FormReceiver& operator=(const FormReceiver&) = delete;

  // A broken body becomes the form's error; what follows it is dropped.
  void feed(std::string_view bytes);
  // File bytes that wait for flush().
  std::size_t pending() const { return pendingBytes_; }
  // Writes what is pending to the part files. A file that cannot be written becomes the form's error,
  // and every file of the form is removed at once.
  void flush();
  // The form has failed: what is still to come of the body cannot change the answer.
  bool failed() const { return form_->error.has_value(); }
  // The errno of a part file that could not be written, 0 when none.
  int writeError() const { return writeError_; }
  // After the whole body and a last flush(): the form, or its error (the files are removed then).
  std::shared_ptr<ReceivedForm> finish();

 private:
  struct FilePart {
    std::size_t part;  // index in form_->parts
    std::shared_ptr<ReceivedFile> file;  // made by the first flush after the part began
    int fd = -1;
    std::string pending;
    bool ended = false;
  };

  void begin(FormPart head) override;
  void data(std::string_view bytes) override;
  void end() override;
  void fail(std::string text);
  void closeFiles();

  std::filesystem::path folder_;
  std::unique_ptr<MultipartReader> reader_;
  std::shared_ptr<ReceivedForm> form_ = std::make_shared<ReceivedForm>();
  std::list<FilePart> files_;  // those not yet written whole
  FilePart* current_ = nullptr;  // the file part being read; nullptr while a field is, or between parts
  std::size_t fieldBytes_ = 0;
  std::size_t pendingBytes_ = 0;
  int writeError_ = 0;
};

// Free space that uploads leave to everything else on their file system (the settings store, logs).
inline constexpr std::uint64_t kUploadDiskReserve = std::uint64_t(64) << 20;

// Whether `bytes` more, and the reserve, fit into the free space of the folder's file system: nullopt,
// or the text of the refusal, which says how much is needed and how much is free.
std::optional<std::string> lackOfRoom(const std::filesystem::path& folder, std::uint64_t bytes);

}  // namespace cvm
