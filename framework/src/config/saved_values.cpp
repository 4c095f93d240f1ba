// Saved channel values, by position or by tag.
#include "dm/saved_values.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "dm/lasterror.h"
#include "dm/paths.h"
#include "dm/platform.h"

namespace {

constexpr size_t kValueRecord = 16;
constexpr size_t kTagRecord = 15;

std::string file_path(const char* folder, const char* device, int type, const char* ext) {
  return std::string(folder) + "/" + device + "_" + dm_ChanTypeName(type) + ext;
}

bool write_all(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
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
  int vfd = dm_OpenCreate(file_path(folder, device, type, ".bin").c_str(), O_WRONLY | O_CLOEXEC);
  if (vfd < 0) return dm::fail(errno);
  int tfd = dm_OpenCreate(file_path(folder, device, type, ".tag").c_str(), O_WRONLY | O_CLOEXEC);
  if (tfd < 0) {
    int err = errno;
    close(vfd);
    return dm::fail(err);
  }
  int rc = 0;
  for (int k = 0; k < count && rc == 0; ++k) {
    char tag[DM_TAG_MAX + 1] = {};
    if (dm_ChanIsEnabled(records[k])) std::strncpy(tag, dm_GetChanTag(&records[k]), DM_TAG_MAX);
    uint8_t value_record[kValueRecord] = {};
    std::memcpy(value_record, tag, 12);
    std::memcpy(value_record + 12, &values[k], 4);
    if (!write_all(vfd, value_record, kValueRecord) || !write_all(tfd, tag, kTagRecord)) rc = dm::fail(errno);
  }
  if (close(vfd) != 0 && rc == 0) rc = dm::fail(errno);
  if (close(tfd) != 0 && rc == 0) rc = dm::fail(errno);
  return rc;
}

int dm_ReadSavedValues(const char* device, int type, bool by_tag, uint32_t* values, const ChanRecord* records,
                       int count) {
  if (bad_args(device, type, values, records, count)) return dm::fail(EINVAL);
  const char* folder = dm_GetFolder("KSP_SAVED_VALUES");
  if (!folder) return -1;
  int vfd = open(file_path(folder, device, type, ".bin").c_str(), O_RDONLY | O_CLOEXEC);
  if (vfd < 0) return dm::fail(errno);
  int tfd = open(file_path(folder, device, type, ".tag").c_str(), O_RDONLY | O_CLOEXEC);
  std::memset(values, 0, sizeof(uint32_t) * static_cast<size_t>(count));
  int rc = 0;
  if (!by_tag) {
    for (int k = 0; k < count; ++k) {
      uint32_t v;
      ssize_t r = pread(vfd, &v, 4, 12 + static_cast<off_t>(kValueRecord) * k);
      if (r != 4) {
        rc = dm::fail(r < 0 ? errno : EIO);
        break;
      }
      store(values[k], v, records[k]);
    }
  } else {
    std::vector<std::string> tags(count);
    for (int j = 0; j < count; ++j)
      if (dm_ChanIsEnabled(records[j])) tags[j] = dm_GetChanTag(&records[j]);
    auto matches = [&](int j, const char* text) {
      return !tags[j].empty() && strncasecmp(tags[j].c_str(), text, DM_TAG_MAX) == 0;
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
        store(values[k], v, records[k]);
        continue;
      }
      for (int j = 0; j < count; ++j)
        if (matches(j, text)) {
          store(values[j], v, records[j]);
          break;
        }
    }
  }
  close(vfd);
  if (tfd >= 0) close(tfd);
  return rc;
}
