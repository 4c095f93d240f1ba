// Saved channel values, by position or by tag.
#include "dm/saved_values.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "dm/kept_file.h"
#include "dm/lasterror.h"
#include "dm/paths.h"
#include "dm/platform.h"

namespace {

constexpr size_t kValueRecord = 16;
constexpr size_t kTagRecord = 15;

std::string file_path(const char* folder, const char* device, int type, const char* ext) {
  return std::string(folder) + "/" + device + "_" + dm_ChanTypeName(type) + ext;
}

// A saved-values file holds whole records and stays far below this size.
constexpr off_t kSavedFileMax = 16L << 20;

// Opens a saved-values file for reading: a regular file, not through a
// link (ELOOP), of a plausible size (EFBIG). A FIFO, device or folder under
// the name is refused without blocking (EINVAL). A file cut inside a record
// fails at that record's read (EIO). fd, or -1 with errno.
int open_saved(const std::string& path) {
  const int fd = dm_OpenRegularFile(path.c_str(), O_RDONLY | O_NOFOLLOW);
  if (fd < 0) return -1;
  struct stat st;
  int e = 0;
  if (fstat(fd, &st) != 0)
    e = errno;
  else if (st.st_size > kSavedFileMax)
    e = EFBIG;
  if (e != 0) {
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// The whole content of a saved-values file. 0, or -1 with errno.
int read_saved(const std::string& path, std::string* content) {
  content->clear();
  const int fd = open_saved(path);
  if (fd < 0) return -1;
  return dm_ReadToEnd(fd, content);
}

// 1 when n bytes were read, 0 at the end of the file, -1 on error or a
// record cut short.
int read_record(int fd, void* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = read(fd, static_cast<char*>(data) + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) {
      if (done == 0) return 0;
      errno = EIO;  // a record cut short
      return -1;
    }
    done += static_cast<size_t>(r);
  }
  return 1;
}

void store(uint32_t& out, uint32_t value, const ChanRecord& r) {
  if (dm_ChanIsDigital(r))
    out = (out & ~1u) | (value & 1u);
  else
    out = value;
}

bool bad_args(const char* device, int type, const void* values, const ChanRecord* records, int count) {
  return !device || !*device || std::strchr(device, '/') || std::strcmp(device, "..") == 0 || type < 0 ||
         type > 6 || count < 0 || (count > 0 && (!values || !records));
}

}  // namespace

int dm_WriteSavedValues(const char* device, int type, const uint32_t* values, const ChanRecord* records, int count) {
  if (bad_args(device, type, values, records, count)) return dm::fail(EINVAL);
  const char* folder = dm_GetFolder("KSP_SAVED_VALUES");
  if (!folder) return -1;
  if (dm_MakeFolders(folder) != 0) return dm::fail(errno);
  const std::string value_path = file_path(folder, device, type, ".bin");
  const std::string tag_path = file_path(folder, device, type, ".tag");
  // Written over from the start: records beyond count stay as they were. A
  // file that cannot be read as a saved-values file (a link, a FIFO) is
  // replaced without its content.
  std::string value_file, tag_file;
  if (read_saved(value_path, &value_file) != 0) value_file.clear();
  if (read_saved(tag_path, &tag_file) != 0) tag_file.clear();
  const size_t n = static_cast<size_t>(count);
  if (value_file.size() < kValueRecord * n) value_file.resize(kValueRecord * n, '\0');
  if (tag_file.size() < kTagRecord * n) tag_file.resize(kTagRecord * n, '\0');
  for (size_t k = 0; k < n; ++k) {
    char tag[DM_TAG_MAX + 1] = {};
    if (dm_ChanIsEnabled(records[k])) std::strncpy(tag, dm_GetChanTag(&records[k]), DM_TAG_MAX);
    std::memcpy(&value_file[kValueRecord * k], tag, 12);
    std::memcpy(&value_file[kValueRecord * k + 12], &values[k], 4);
    std::memcpy(&tag_file[kTagRecord * k], tag, kTagRecord);
  }
  dm::KeepTogether together;
  if (dm_KeepFile(value_path.c_str(), value_file.data(), value_file.size()) != 0 ||
      dm_KeepFile(tag_path.c_str(), tag_file.data(), tag_file.size()) != 0 || together.commit() != 0)
    return dm::fail(errno);
  return 0;
}

int dm_ReadSavedValues(const char* device, int type, bool by_tag, uint32_t* values, const ChanRecord* records,
                       int count, DmSavedValuesRead* read) {
  if (bad_args(device, type, values, records, count)) return dm::fail(EINVAL);
  const char* folder = dm_GetFolder("KSP_SAVED_VALUES");
  if (!folder) return -1;
  int vfd = open_saved(file_path(folder, device, type, ".bin"));
  if (vfd < 0) return dm::fail(errno);
  // A missing tag file is no error; one that is there must be sound: one
  // whole record per values record.
  int tfd = open_saved(file_path(folder, device, type, ".tag"));
  int tag_error = tfd < 0 && errno != ENOENT ? errno : 0;
  if (tfd >= 0) {
    struct stat vst, tst;
    if (fstat(vfd, &vst) != 0 || fstat(tfd, &tst) != 0)
      tag_error = errno;
    else if (tst.st_size % static_cast<off_t>(kTagRecord) != 0 ||
             tst.st_size / static_cast<off_t>(kTagRecord) < vst.st_size / static_cast<off_t>(kValueRecord))
      tag_error = EIO;
    if (tag_error != 0) {
      close(tfd);
      tfd = -1;
    }
  }
  if (tag_error != 0) {
    if (!read) {
      close(vfd);
      return dm::fail(tag_error);
    }
    read->tag_error = tag_error;
  } else if (read) {
    read->tag_error = 0;
  }
  std::memset(values, 0, sizeof(uint32_t) * static_cast<size_t>(count));
  uint8_t* found = read ? read->found : nullptr;
  if (found) std::memset(found, 0, static_cast<size_t>(count));
  std::vector<std::string> tags(count);
  for (int j = 0; j < count; ++j)
    if (dm_ChanIsEnabled(records[j])) tags[j] = dm_GetChanTag(&records[j]);
  int rc = 0;
  if (!by_tag) {
    for (int k = 0; k < count; ++k) {
      uint8_t record[kValueRecord];
      ssize_t r = pread(vfd, record, kValueRecord, static_cast<off_t>(kValueRecord) * k);
      if (r != static_cast<ssize_t>(kValueRecord)) {
        rc = dm::fail(r < 0 ? errno : EIO);
        break;
      }
      uint32_t v;
      std::memcpy(&v, record + 12, 4);
      store(values[k], v, records[k]);
      if (found && dm_ChanIsEnabled(records[k])) {
        char text[13] = {};
        std::memcpy(text, record, 12);
        found[k] = strncasecmp(text, tags[k].c_str(), 12) == 0;
      }
    }
  } else {
    auto matches = [&](int j, const char* text) {
      return !tags[j].empty() && strncasecmp(tags[j].c_str(), text, DM_TAG_MAX) == 0;
    };
    auto put = [&](int j, uint32_t v) {
      store(values[j], v, records[j]);
      if (found) found[j] = 1;
    };
    for (int k = 0;; ++k) {
      uint8_t value_record[kValueRecord];
      int r = read_record(vfd, value_record, kValueRecord);
      if (r <= 0) {
        if (r < 0) rc = dm::fail(errno);
        break;
      }
      char text[DM_TAG_MAX + 1] = {};
      std::memcpy(text, value_record, 12);
      if (tfd >= 0) {
        // The tag file holds one record per value record: ending early is
        // a short read like a record cut short.
        char tag[kTagRecord];
        int t = read_record(tfd, tag, kTagRecord);
        if (t <= 0) {
          rc = dm::fail(t < 0 ? errno : EIO);
          break;
        }
        std::memcpy(text, tag, kTagRecord);
      }
      if (!text[0]) continue;
      uint32_t v;
      std::memcpy(&v, value_record + 12, 4);
      if (k < count && matches(k, text)) {
        put(k, v);
        continue;
      }
      for (int j = 0; j < count; ++j)
        if (matches(j, text)) {
          put(j, v);
          break;
        }
    }
  }
  close(vfd);
  if (tfd >= 0) close(tfd);
  return rc;
}
