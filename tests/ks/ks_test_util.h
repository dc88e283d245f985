// Builders for backup images, sealed partitions and OEM data areas.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

using Bytes = std::vector<unsigned char>;

extern const char *const kStaName;  // image id 1
extern const char *const kDycName;  // image id 2

// An image of parti_size bytes: header with the given name, then bytes drawn
// from seed.
Bytes make_image(const std::string &name, uint32_t parti_size, uint32_t seed = 1,
                 uint32_t flash_parti_ver = 0x00010002, int32_t total_nv_item_number = 42);
// A bare 60-byte header claiming parti_size bytes.
Bytes header_only(const std::string &name, uint32_t parti_size);
// Seals a region in place with its CRC in the last two bytes.
void seal(Bytes &region);
// A partition of size bytes holding the image, zero fill and the CRC.
Bytes partition_bytes(const Bytes &image, size_t size);
// A sealed 0xC0000-byte OEM data area with the images at their offsets.
Bytes oem_area(const std::vector<std::pair<uint32_t, Bytes>> &placed);
// What a2m writes around an area: the 40-byte header, then the area.
Bytes a2m_output(const Bytes &area);
void put_le32(Bytes &bytes, size_t at, uint32_t value);
uint16_t crc_over(const Bytes &bytes);

void write_file(const std::string &path, const Bytes &bytes);
Bytes read_file(const std::string &path);
// Makes the folder at folder with folder_mode and folder_owner (a sticky,
// world-writable one, say), and in it the file name holding bytes, owned by
// owner, mode 0666, as another user plants it; the file's path. Throws
// where it cannot.
std::string plant_file(const std::string &folder, mode_t folder_mode, uid_t folder_owner,
                       const std::string &name, const Bytes &bytes, uid_t owner);

// A scratch folder, removed with everything in it.
class Folder {
public:
    Folder();
    ~Folder();
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// A temporary file path that is removed with the object.
class TempPath {
public:
    TempPath();
    ~TempPath();
    TempPath(const TempPath &) = delete;
    TempPath &operator=(const TempPath &) = delete;
    const std::string &path() const { return path_; }
    void write(const Bytes &bytes) const;
    Bytes read() const;
    bool exists() const;

private:
    std::string dir_;
    std::string path_;
};
