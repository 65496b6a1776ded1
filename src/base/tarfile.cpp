#include "base/tarfile.h"

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>

#include <memory>

#include "base/console.h"
#include "base/files.h"
#include "base/runner.h"
#include "base/text.h"
#include "base/util.h"

namespace {

struct ArchiveAPI {
  archive* (*WriteNew)();
  int (*WriteAddFilterGzip)(archive*);
  int (*WriteSetFormatPaxRestricted)(archive*);
  int (*WriteSetBytesInLastBlock)(archive*, int);
  int (*WriteOpen)(archive*, void*, archive_open_callback*, archive_write_callback*,
                   archive_close_callback*);
  int (*WriteHeader)(archive*, archive_entry*);
  la_ssize_t (*WriteData)(archive*, const void*, size_t);
  int (*WriteClose)(archive*);
  int (*WriteFree)(archive*);
  archive* (*ReadNew)();
  int (*ReadSupportFilterGzip)(archive*);
  int (*ReadSupportFormatTar)(archive*);
  int (*ReadOpenMemory)(archive*, const void*, size_t);
  int (*ReadNextHeader)(archive*, archive_entry**);
  la_ssize_t (*ReadData)(archive*, void*, size_t);
  int (*ReadFree)(archive*);
  const char* (*ErrorString)(archive*);
  archive_entry* (*EntryNew)();
  void (*EntryFree)(archive_entry*);
  void (*EntrySetPathname)(archive_entry*, const char*);
  void (*EntrySetSize)(archive_entry*, la_int64_t);
  void (*EntrySetFiletype)(archive_entry*, unsigned int);
  void (*EntrySetPerm)(archive_entry*, mode_t);
  void (*EntrySetMtime)(archive_entry*, time_t, long);
  const char* (*EntryPathname)(archive_entry*);
  mode_t (*EntryFiletype)(archive_entry*);
  const char* (*EntryHardlink)(archive_entry*);
  la_int64_t (*EntrySize)(archive_entry*);
};

// nullptr with why set when the library or one of its functions is missing.
const ArchiveAPI* archiveAPI(std::string& why) {
  static std::string err;
  static const ArchiveAPI* api = []() -> const ArchiveAPI* {
    void* lib = dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* e = dlerror();
      err = e ? e : "libarchive.so.13 cannot be loaded";
      return nullptr;
    }
    static ArchiveAPI a;
    bool ok = librarySymbol(lib, "archive_write_new", a.WriteNew) &&
              librarySymbol(lib, "archive_write_add_filter_gzip", a.WriteAddFilterGzip) &&
              librarySymbol(lib, "archive_write_set_format_pax_restricted",
                            a.WriteSetFormatPaxRestricted) &&
              librarySymbol(lib, "archive_write_set_bytes_in_last_block",
                            a.WriteSetBytesInLastBlock) &&
              librarySymbol(lib, "archive_write_open", a.WriteOpen) &&
              librarySymbol(lib, "archive_write_header", a.WriteHeader) &&
              librarySymbol(lib, "archive_write_data", a.WriteData) &&
              librarySymbol(lib, "archive_write_close", a.WriteClose) &&
              librarySymbol(lib, "archive_write_free", a.WriteFree) &&
              librarySymbol(lib, "archive_read_new", a.ReadNew) &&
              librarySymbol(lib, "archive_read_support_filter_gzip", a.ReadSupportFilterGzip) &&
              librarySymbol(lib, "archive_read_support_format_tar", a.ReadSupportFormatTar) &&
              librarySymbol(lib, "archive_read_open_memory", a.ReadOpenMemory) &&
              librarySymbol(lib, "archive_read_next_header", a.ReadNextHeader) &&
              librarySymbol(lib, "archive_read_data", a.ReadData) &&
              librarySymbol(lib, "archive_read_free", a.ReadFree) &&
              librarySymbol(lib, "archive_error_string", a.ErrorString) &&
              librarySymbol(lib, "archive_entry_new", a.EntryNew) &&
              librarySymbol(lib, "archive_entry_free", a.EntryFree) &&
              librarySymbol(lib, "archive_entry_set_pathname", a.EntrySetPathname) &&
              librarySymbol(lib, "archive_entry_set_size", a.EntrySetSize) &&
              librarySymbol(lib, "archive_entry_set_filetype", a.EntrySetFiletype) &&
              librarySymbol(lib, "archive_entry_set_perm", a.EntrySetPerm) &&
              librarySymbol(lib, "archive_entry_set_mtime", a.EntrySetMtime) &&
              librarySymbol(lib, "archive_entry_pathname", a.EntryPathname) &&
              librarySymbol(lib, "archive_entry_filetype", a.EntryFiletype) &&
              librarySymbol(lib, "archive_entry_hardlink", a.EntryHardlink) &&
              librarySymbol(lib, "archive_entry_size", a.EntrySize);
    if (!ok) {
      err = "libarchive.so.13 lacks a function backups need";
      return nullptr;
    }
    return &a;
  }();
  why = err;
  return api;
}

std::string archiveError(const ArchiveAPI& api, archive* a) {
  const char* e = api.ErrorString(a);
  return e ? e : "unknown archive error";
}

la_ssize_t appendToString(archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

bool hasDotDotPart(const std::string& name) {
  for (const std::string& part : split(name, '/'))
    if (part == "..") return true;
  return false;
}

// Reads the current entry's data, refusing more than limit bytes whatever its header says.
std::string readEntryData(const ArchiveAPI& api, archive* a, const std::string& name,
                          size_t limit, std::string& data) {
  char buf[65536];
  for (;;) {
    la_ssize_t n = api.ReadData(a, buf, sizeof buf);
    if (n == 0) return "";
    if (n < 0) return name + ": " + archiveError(api, a);
    if (data.size() + static_cast<size_t>(n) > limit) return name + ": larger than the limit";
    data.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

std::string writeArchive(const std::vector<ArchiveMember>& members, long long mtime,
                         std::string& out) {
  std::string why;
  const ArchiveAPI* api = archiveAPI(why);
  if (!api) return why;
  std::unique_ptr<archive, int (*)(archive*)> a(api->WriteNew(), api->WriteFree);
  if (!a) return "archive_write_new failed";
  out.clear();
  if (api->WriteAddFilterGzip(a.get()) != ARCHIVE_OK ||
      api->WriteSetFormatPaxRestricted(a.get()) != ARCHIVE_OK ||
      // The compressed stream is not padded out to a whole tape block.
      api->WriteSetBytesInLastBlock(a.get(), 1) != ARCHIVE_OK ||
      api->WriteOpen(a.get(), &out, nullptr, appendToString, nullptr) != ARCHIVE_OK)
    return archiveError(*api, a.get());
  for (const ArchiveMember& m : members) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(api->EntryNew(), api->EntryFree);
    if (!e) return "archive_entry_new failed";
    api->EntrySetPathname(e.get(), m.Name.c_str());
    api->EntrySetSize(e.get(), static_cast<la_int64_t>(m.Data.size()));
    api->EntrySetFiletype(e.get(), AE_IFREG);
    api->EntrySetPerm(e.get(), 0600);
    api->EntrySetMtime(e.get(), static_cast<time_t>(mtime), 0);
    if (api->WriteHeader(a.get(), e.get()) != ARCHIVE_OK)
      return m.Name + ": " + archiveError(*api, a.get());
    if (!m.Data.empty() &&
        api->WriteData(a.get(), m.Data.data(), m.Data.size()) !=
            static_cast<la_ssize_t>(m.Data.size()))
      return m.Name + ": " + archiveError(*api, a.get());
  }
  if (api->WriteClose(a.get()) != ARCHIVE_OK) return archiveError(*api, a.get());
  return "";
}

std::string readArchive(const std::string& bytes, const ArchiveLimits& limits,
                        std::vector<ArchiveMember>& out) {
  std::string why;
  const ArchiveAPI* api = archiveAPI(why);
  if (!api) return why;
  std::unique_ptr<archive, int (*)(archive*)> a(api->ReadNew(), api->ReadFree);
  if (!a) return "archive_read_new failed";
  out.clear();
  if (api->ReadSupportFilterGzip(a.get()) != ARCHIVE_OK ||
      api->ReadSupportFormatTar(a.get()) != ARCHIVE_OK ||
      api->ReadOpenMemory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return "not a tar.gz archive: " + archiveError(*api, a.get());
  size_t total = 0;
  for (;;) {
    archive_entry* e = nullptr;
    int rc = api->ReadNextHeader(a.get(), &e);
    if (rc == ARCHIVE_EOF) return "";
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return archiveError(*api, a.get());
    const char* p = api->EntryPathname(e);
    std::string name = p ? p : "";
    if (name.empty()) return "a member without a name";
    if (name[0] == '/') return "member " + quote(name) + ": absolute name";
    if (hasDotDotPart(name)) return "member " + quote(name) + ": name with a \"..\" part";
    if (api->EntryHardlink(e) != nullptr || api->EntryFiletype(e) != AE_IFREG)
      return "member " + quote(name) + ": not a regular file";
    if (out.size() >= limits.MaxMembers) return "more than " + itoa64(limits.MaxMembers) +
                                                 " members";
    if (api->EntrySize(e) > static_cast<la_int64_t>(limits.MaxMemberSize))
      return "member " + quote(name) + ": larger than the limit";
    ArchiveMember m{name, ""};
    std::string err = readEntryData(*api, a.get(), "member " + quote(name),
                                    limits.MaxMemberSize, m.Data);
    if (!err.empty()) return err;
    total += m.Data.size();
    if (total > limits.MaxTotalSize) return "more than " + itoa64(limits.MaxTotalSize) +
                                            " bytes in all";
    out.push_back(std::move(m));
  }
}
