/*
 * Turns a multipart body that arrives in chunks into a form whose fields stay in memory and whose
 * uploads go to files. feed() drives the parser, whose events only collect bytes, and flush() does
 * the disk work, so the caller alternates the two and flushes once more before finish(). The first
 * error sticks: it stops further parsing and leaves a form with the error and no parts. finish()
 * gives the form away, so nothing may be fed or flushed after it.
 */
#include "core/server/form_receiver.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace cvm {

FormReceiver::FormReceiver(std::string_view contentType, std::filesystem::path folder) : folder_(std::move(folder)) {
  try {
    reader_ = std::make_unique<MultipartReader>(contentType, static_cast<Events&>(*this));
  } catch (const MultipartError& e) {
    fail(e.what());
  }
}

FormReceiver::~FormReceiver() { closeFiles(); }

void FormReceiver::feed(std::string_view bytes) {
  // This also covers a constructor that failed, where reader_ was never set.
  if (form_->error) return;
  try {
    reader_->feed(bytes);
  } catch (const MultipartError& e) {
    fail(e.what());
  }
}

FormReceiver::WriteFunction& FormReceiver::writeFunction() {
  static WriteFunction write = ::write;
  return write;
}

void FormReceiver::begin(FormPart head) {
  if (form_->parts.size() >= kMaxParts) throw MultipartError("Too many form parts");
  // A head of up to 16 KiB in each of many parts would otherwise be held beside the fields uncounted.
  for (const auto& [name, value] : head.headers.items()) fieldBytes_ += name.size() + value.size() + 4;
  // The total runs over the whole form and includes the heads of file parts: a 12-byte name with a
  // 20-byte value adds 36. File contents count in pendingBytes_ instead.
  if (fieldBytes_ > kMaxFieldBytes) throw MultipartError("Form fields too large");
  const bool isFile = head.filename.has_value();
  form_->parts.push_back(std::move(head));
  current_ = nullptr;
  if (isFile) {
    files_.emplace_back().part = form_->parts.size() - 1;
    current_ = &files_.back();
  }
}

void FormReceiver::data(std::string_view bytes) {
  if (!current_) {
    fieldBytes_ += bytes.size();
    if (fieldBytes_ > kMaxFieldBytes) throw MultipartError("Form fields too large");
    form_->parts.back().data.append(bytes);
    return;
  }
  current_->pending.append(bytes);
  pendingBytes_ += bytes.size();
}

void FormReceiver::end() {
  if (current_) current_->ended = true;
  current_ = nullptr;
}

void FormReceiver::flush() {
  for (auto& f : files_) {
    if (form_->error) break;
    // Skips a file with nothing to do. One not yet created goes on even without bytes, so an empty
    // upload still gets its file, and so does an ended one whose descriptor is open.
    if (f.pending.empty() && (f.fd < 0 || !f.ended) && f.file) continue;
    try {
      if (!f.file) {
        std::string name = (folder_ / "upload-XXXXXX").native();
        // mkostemp() writes the chosen name over the X's in place, so name holds the real path
        // afterwards.
        f.fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (f.fd < 0) {
          writeError_ = errno;
          throw std::system_error(writeError_, std::generic_category(), "Cannot make an upload file");
        }
        f.file = std::make_shared<ReceivedFile>(std::move(name), 0);
      }
      // write() may take only part of the bytes, so the loop goes on from where it stopped; an
      // interrupted call is repeated.
      for (std::size_t done = 0; done < f.pending.size();) {
        const ssize_t n = writeFunction()(f.fd, f.pending.data() + done, f.pending.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          writeError_ = errno;
          throw std::system_error(writeError_, std::generic_category(), "Cannot write the upload file");
        }
        done += std::size_t(n);
      }
      f.file->size += f.pending.size();
      pendingBytes_ -= f.pending.size();
      // Swapping with an empty string gives the memory back, which clear() need not do.
      std::string().swap(f.pending);
      if (f.ended && f.fd >= 0) {
        ::close(f.fd);
        f.fd = -1;
      }
    } catch (const std::system_error& e) {
      fail(e.what());
    }
  }
  if (writeError_) {
    // A full disk is given its room back now, not when the rest of the body has come.
    closeFiles();
    form_->parts.clear();
    // Going on would index parts that were just cleared.
    return;
  }
  // Files that are done with leave the list, so that a form of many small files stays cheap to flush.
  std::erase_if(files_, [this](const FilePart& f) {
    // A part that has not ended must stay, as current_ may still point to it.
    if (!f.ended || f.fd >= 0 || !f.pending.empty() || !f.file) return false;
    form_->parts[f.part].file = f.file;
    return true;
  });
}

std::shared_ptr<ReceivedForm> FormReceiver::finish() {
  if (!form_->error) {
    try {
      reader_->finish();
    } catch (const MultipartError& e) {
      fail(e.what());
    }
  }
  // A file leaves the list only once flush() has written and closed it, so any left here is
  // incomplete.
  if (!form_->error && !files_.empty()) fail("Upload files not written");
  closeFiles();
  if (form_->error) form_->parts.clear();  // with them the files that were written
  return std::move(form_);
}

void FormReceiver::fail(std::string text) {
  // Later errors are often results of the first, so the first text is kept.
  if (!form_->error) form_->error = std::move(text);
  pendingBytes_ = 0;
  for (auto& f : files_) std::string().swap(f.pending);
  current_ = nullptr;
}

void FormReceiver::closeFiles() {
  for (auto& f : files_) {
    if (f.fd >= 0) ::close(f.fd);
    f.fd = -1;
  }
  files_.clear();
  current_ = nullptr;
}

std::optional<std::string> lackOfRoom(const std::filesystem::path& folder, std::uint64_t bytes) {
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) != 0) return std::nullopt;  // the write, if it fails, says why
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
  // 4096 give 4096000 bytes. An exact fit, reserve included, is accepted.
  const std::uint64_t free = std::uint64_t(fs.f_bavail) * fs.f_frsize;
  const std::uint64_t needed = bytes + kUploadDiskReserve;
  if (needed <= free) return std::nullopt;
  return "Not enough disk space for the upload: " + std::to_string(needed) + " bytes needed, " + std::to_string(free) +
         " bytes free";
}

}  // namespace cvm
