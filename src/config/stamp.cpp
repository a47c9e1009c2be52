/*
 * Configures a built executable by overwriting fixed-size slots in place, so the image keeps its
 * length and the bytes outside the slots stay as they are. StampImage checks the requested values
 * and locates their slots first and writes only after that. StampFile wraps it with reading, the
 * mode bits and writing, and writes no output when stamping fails.
 */
#include "config/stamp.h"

#include <sys/stat.h>

#include "base/encoding.h"
#include "base/files.h"
#include "config/config.h"

namespace morvalin::config {
namespace {

// The whole unstamped slot (marker and NUL padding) is matched, so that the
// marker text appearing elsewhere in the file is never mistaken for the slot.
std::string unstamped(const std::string& marker, size_t size) {
    // size must be at least the marker's length, since the unsigned subtraction would otherwise
    // wrap to a huge count.
    return marker + std::string(size - marker.size(), '\0');
}

base::Result<size_t> findOnce(const std::string& image, const std::string& pattern, const char* what) {
    size_t first = image.find(pattern);
    if (first == std::string::npos) return base::Fail(std::string(what) + " slot not found (already stamped?)");
    if (image.find(pattern, first + 1) != std::string::npos)
        return base::Fail(std::string(what) + " slot found more than once");
    return first;
}

std::string padded(const std::string& text, size_t size) {
    return text + std::string(size - text.size(), '\0');
}

}  // namespace

base::Status StampImage(std::string& image, const StampValues& values) {
    if (!values.managerURL && !values.workerKey) return base::Fail("nothing to stamp");
    std::optional<size_t> urlAt, keyAt;
    std::string keyText;
    if (values.managerURL) {
        const std::string& url = *values.managerURL;
        if (url.empty()) return base::Fail("manager URL is empty");
        // The >= keeps one byte for a terminating NUL: 255 bytes of URL leave one byte of padding,
        // 256 would leave none.
        if (url.size() >= kManagerURLSlotSize)
            return base::Fail("manager URL is " + std::to_string(url.size()) + " bytes; at most 255 fit the slot");
        if (url.find('\0') != std::string::npos) return base::Fail("manager URL holds a NUL byte");
        // The program reads a 24-byte slot text as the unstamped marker.
        if (url.size() == 24) return base::Fail("a manager URL of exactly 24 bytes would read as empty");
        auto at = findOnce(image, unstamped("$$MORVALIN_MANAGER_URL$$", kManagerURLSlotSize), "manager URL");
        if (!at) return base::Fail(at.error());
        urlAt = *at;
    }
    if (values.workerKey) {
        if (values.workerKey->empty()) return base::Fail("worker key is empty");
        keyText = base::Base64Encode(*values.workerKey);
        // The limit is on the encoded text, not the raw key: 69 raw bytes give 92 characters and
        // fit, 72 give 96 and are refused.
        if (keyText.size() >= kWorkerKeySlotSize)
            return base::Fail("worker key is " + std::to_string(keyText.size()) +
                              " bytes in Base64; at most 95 fit the slot");
        auto at = findOnce(image, unstamped("$$MORVALIN_WORKER_KEY$$", kWorkerKeySlotSize), "worker key");
        if (!at) return base::Fail(at.error());
        keyAt = *at;
    }
    // Each replacement has the slot's exact length, so writing the URL does not shift the key
    // offset found earlier.
    if (urlAt) image.replace(*urlAt, kManagerURLSlotSize, padded(*values.managerURL, kManagerURLSlotSize));
    if (keyAt) image.replace(*keyAt, kWorkerKeySlotSize, padded(keyText, kWorkerKeySlotSize));
    return base::Ok();
}

base::Status StampFile(const std::string& input, const std::string& output, const StampValues& values) {
    auto image = base::ReadFile(input);
    if (!image) return base::Fail(image.error());
    struct stat st {};
    if (::stat(input.c_str(), &st) != 0) return base::Fail("stat " + input + ": " + base::ErrnoText(errno));
    if (auto s = StampImage(*image, values); !s) return s;
    // The mask keeps the permission, setuid, setgid and sticky bits and strips the file type from
    // st_mode.
    return base::WriteFileAtomic(output, *image, st.st_mode & 07777);
}

}  // namespace morvalin::config
