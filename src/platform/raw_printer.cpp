/*
 * Sends raw print jobs either to a CUPS queue or to numbered files in a folder. A caller opens a
 * printer by name, starts a document, writes bytes and then ends or cancels it; steps that need an
 * open printer or a started document report an error when it is missing. Methods return an empty
 * string for success and the reason otherwise. NewRawPrinter picks the implementation: an
 * installed maker first, then the folder named by the environment, then CUPS.
 */
#include "platform/raw_printer.hpp"

#include <cups/cups.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/errno_text.hpp"

namespace platform {

namespace {

std::mutex g_maker_mu;
RawPrinterMaker g_maker;

std::string CupsError() {
  const char* t = cupsLastErrorString();
  // The fallback text matters because an empty string would read as success.
  return t && *t ? t : "CUPS error";
}

// Holds one destination list, one queue name and one job at a time, and sends all requests over
// the default CUPS connection.
class CupsPrinter : public RawPrinter {
 public:
  ~CupsPrinter() override {
    if (dests_) cupsFreeDests(count_, dests_);
  }

  std::string ListPrinters(std::vector<std::string>& names) override {
    names.clear();
    cups_dest_t* dests = nullptr;
    const int n = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    // A count of 0 can mean no printers or a failed request. Only a status above the successful
    // ones marks the failure.
    if (n == 0 && cupsLastError() > IPP_STATUS_OK_CONFLICTING) return CupsError();
    // The names are copied out before the list that owns them is freed.
    for (int i = 0; i < n; ++i) names.emplace_back(dests[i].name);
    cupsFreeDests(n, dests);
    return std::string();
  }

  std::string Open(const std::string& printer) override {
    // Opening again releases the list of the previous Open.
    if (dests_) cupsFreeDests(count_, dests_);
    dests_ = nullptr;
    queue_.clear();
    count_ = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests_);
    // Queue names hold no blanks: the queue of that name, else the one so described.
    for (int i = 0; i < count_ && queue_.empty(); ++i)
      if (printer == dests_[i].name) queue_ = dests_[i].name;
    for (int i = 0; i < count_ && queue_.empty(); ++i) {
      // The user may give the description, but queue_ takes the queue's name, since the later CUPS
      // calls address the queue by it.
      const char* info = cupsGetOption("printer-info", dests_[i].num_options, dests_[i].options);
      if (info && printer == info) queue_ = dests_[i].name;
    }
    if (queue_.empty()) return "printer \"" + printer + "\" not found";
    return std::string();
  }

  std::string StartDoc(const std::string& docName, const std::string& dataType) override {
    if (queue_.empty()) return "printer not open";
    (void)dataType;  // always raw
    const std::string title = JobTitle(docName);
    job_ = cupsCreateJob(CUPS_HTTP_DEFAULT, queue_.c_str(), title.c_str(), 0, nullptr);
    if (job_ == 0) return CupsError();
    // The raw format asks CUPS to pass the bytes on unfiltered; the final 1 marks this as the last
    // document of the job.
    if (cupsStartDocument(CUPS_HTTP_DEFAULT, queue_.c_str(), job_, title.c_str(), CUPS_FORMAT_RAW,
                          1) != HTTP_STATUS_CONTINUE) {
      // The text is taken before the cancel, which would replace the last error. The cancel keeps
      // an empty job from staying in the queue.
      const std::string why = CupsError();
      cupsCancelJob2(CUPS_HTTP_DEFAULT, queue_.c_str(), job_, 0);
      job_ = 0;
      return why;
    }
    started_ = true;
    return std::string();
  }

  std::string StartPage() override { return started_ ? std::string() : "no document started"; }

  std::string Write(std::span<const uint8_t> data, size_t& written) override {
    written = 0;
    if (!started_) return "no document started";
    if (cupsWriteRequestData(CUPS_HTTP_DEFAULT, reinterpret_cast<const char*>(data.data()),
                             data.size()) != HTTP_STATUS_CONTINUE)
      return CupsError();
    // All or nothing: a failed send leaves `written` at 0.
    written = data.size();
    return std::string();
  }

  std::string EndPage() override { return std::string(); }

  std::string EndDoc() override {
    if (!started_) return "no document started";
    // Cleared before the result is known, so a failed finish is not followed by a second finish or
    // a cancel.
    started_ = false;
    if (cupsFinishDocument(CUPS_HTTP_DEFAULT, queue_.c_str()) > IPP_STATUS_OK_CONFLICTING)
      return CupsError();
    return std::string();
  }

  void CancelDoc() override {
    if (!started_) return;
    started_ = false;
    (void)cupsFinishDocument(CUPS_HTTP_DEFAULT, queue_.c_str());
    // Comes after the finish, which ends the open transfer on the shared connection so that
    // another request can go out.
    cupsCancelJob2(CUPS_HTTP_DEFAULT, queue_.c_str(), job_, 0);
  }

  std::string Close() override {
    // Only the queue name is dropped; the destination list lives until the next Open or the
    // destructor.
    queue_.clear();
    return std::string();
  }

 private:
  cups_dest_t* dests_ = nullptr;
  int count_ = 0;
  std::string queue_;
  int job_ = 0;
  bool started_ = false;
};

// Stands in for a printer with a folder: each document becomes a file of its own, and fd_ is at
// least 0 exactly while one is being written.
class FolderPrinter : public RawPrinter {
 public:
  FolderPrinter(std::string dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}
  // A document that was never ended leaves no partial file behind.
  ~FolderPrinter() override { CancelDoc(); }

  std::string ListPrinters(std::vector<std::string>& names) override {
    std::error_code ec;
    // The error_code overload reports a folder that cannot be examined as not found instead of
    // throwing.
    if (!std::filesystem::is_directory(dir_, ec)) return "printer folder " + dir_ + " not found";
    names = {name_};
    return std::string();
  }

  std::string Open(const std::string& printer) override {
    std::vector<std::string> names;
    if (auto e = ListPrinters(names); !e.empty()) return e;
    if (printer != name_) return "printer \"" + printer + "\" not found";
    open_ = true;
    return std::string();
  }

  std::string StartDoc(const std::string&, const std::string&) override {
    if (!open_) return "printer not open";
    // The next free number: O_EXCL so two jobs at once never share a file.
    for (int n = 1; n < 1000000; ++n) {
      char file[32];
      // Zero padding makes names sort by number: 7 gives job-000007.prn. The search starts at 1
      // each time, so the number of a removed file is used again.
      std::snprintf(file, sizeof file, "job-%06d.prn", n);
      path_ = dir_ + "/" + file;
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd_ >= 0) return std::string();
      // Only a taken name moves on to the next number; another error, such as a missing
      // permission, ends the search.
      if (errno != EEXIST) return ErrnoText(errno);
    }
    return "no free job number";
  }

  std::string StartPage() override { return fd_ >= 0 ? std::string() : "no document started"; }

  std::string Write(std::span<const uint8_t> data, size_t& written) override {
    written = 0;
    if (fd_ < 0) return "no document started";
    // write may take only part of the data, so the loop goes on from `written`, which also tells
    // the caller how far it got before an error.
    while (written < data.size()) {
      const ssize_t n = ::write(fd_, data.data() + written, data.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoText(errno);
      }
      written += static_cast<size_t>(n);
    }
    return std::string();
  }

  std::string EndPage() override { return std::string(); }

  std::string EndDoc() override {
    if (fd_ < 0) return "no document started";
    const int rc = ::fsync(fd_);
    // Saved at once, because the close below may change errno.
    const int err = errno;
    ::close(fd_);
    fd_ = -1;
    return rc == 0 ? std::string() : ErrnoText(err);
  }

  void CancelDoc() override {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
  }

  std::string Close() override {
    open_ = false;
    return std::string();
  }

 private:
  std::string dir_, name_, path_;
  bool open_ = false;
  int fd_ = -1;
};

}  // namespace

std::string PrinterName() {
  const char* v = std::getenv(kPrinterNameEnv);
  // An empty variable counts as unset.
  return v && *v ? v : kDefaultPrinterName;
}

std::string JobTitle(const std::string& docName) {
  std::string out;
  // Drops control characters, so "a\tb\n" becomes "ab". The unsigned type matters: as negative
  // chars, UTF-8 bytes from 0x80 up would fail the comparison and be lost.
  for (unsigned char c : docName)
    if (c >= 0x20 && c != 0x7F) out.push_back(static_cast<char>(c));
  return out;
}

std::unique_ptr<RawPrinter> NewCupsPrinter() { return std::make_unique<CupsPrinter>(); }

std::unique_ptr<RawPrinter> NewFolderPrinter(std::string dir, std::string name) {
  return std::make_unique<FolderPrinter>(std::move(dir), std::move(name));
}

std::unique_ptr<RawPrinter> NewRawPrinter() {
  {
    std::lock_guard lk(g_maker_mu);
    // The maker runs with the mutex held, so it must not call NewRawPrinter or SetRawPrinterMaker
    // itself.
    if (g_maker) return g_maker();
  }
  const char* dir = std::getenv(kPrinterDirEnv);
  if (dir && *dir) return NewFolderPrinter(dir, PrinterName());
  return NewCupsPrinter();
}

RawPrinterMaker SetRawPrinterMaker(RawPrinterMaker maker) {
  std::lock_guard lk(g_maker_mu);
  // Handing back the old maker lets a caller restore it later; an empty one returns the choice to
  // the environment.
  RawPrinterMaker previous = std::move(g_maker);
  g_maker = std::move(maker);
  return previous;
}

}  // namespace platform
