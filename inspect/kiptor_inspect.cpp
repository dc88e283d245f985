/*
 * Classifies a byte image by its size and whether it is a block device, then fills an
 * inspect_report with what it finds. For an OEM data file it compares the a2m header, checks the
 * area's CRC seal, runs m2a's image search and scans for headers the search misses. For a
 * partition it reads the header and checks the CRC, the parti_size fit and the zero fill. Both
 * paths then dry-run kiptor's m2a or a2m over in-memory files and record up to
 * INSPECT_MAX_PROBLEMS refusals. The printers render a filled report as text or as one JSON
 * object, escaping outside strings through utf8_length and control_at.
 */
#include "kiptor_inspect.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

namespace {

// Search slot i gets id image_ids[i], matching the order in which search_oem_area fills its
// results and offsets.
const unsigned image_ids[2] = {NV_IMAGE_ID_STATIC, NV_IMAGE_ID_DYNAMIC};
// A partition smaller than this gets no header: has_header and image_id stay 0.
const uint32_t HEADER_SIZE = sizeof(nv_bk_partition_header);

void add_problem(inspect_report *report, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Problems past INSPECT_MAX_PROBLEMS are dropped, and vsnprintf cuts each text to
// INSPECT_TEXT_SIZE. Since intact looks only at problem_count, dropped ones still leave it false.
void add_problem(inspect_report *report, const char *format, ...)
{
    if (report->problem_count == INSPECT_MAX_PROBLEMS)
        return;
    va_list ap;
    va_start(ap, format);
    vsnprintf(report->problems[report->problem_count++], INSPECT_TEXT_SIZE, format, ap);
    va_end(ap);
}

// The name is copied up to its first NUL within 32 bytes. With 32 nonzero bytes, length is 32 and
// name[32] takes the terminator, which the 33-byte buffer holds.
void read_header(const unsigned char *image, inspect_header *header)
{
    size_t length = strnlen(reinterpret_cast<const char *>(image), INSPECT_NAME_SIZE);
    memcpy(header->name, image, length);
    header->name[length] = '\0';
    header->flash_parti_ver = nv_image_flash_parti_ver(image);
    header->total_nv_item_number = nv_image_total_nv_item_number(image);
    header->parti_size = nv_image_parti_size(image);
}

// The stored CRC is the last two bytes, big-endian: 0x12 0x34 reads as 0x1234. It is compared with
// the CRC of every byte before them. A region shorter than CRC_VAL_SIZE leaves has_crc 0.
void check_seal(const unsigned char *region, uint64_t size, inspect_report *report)
{
    if (size < CRC_VAL_SIZE)
        return;
    report->has_crc = 1;
    report->crc_stored = static_cast<uint16_t>(region[size - 2] << 8 | region[size - 1]);
    report->crc_computed = crc16_region(region, size - CRC_VAL_SIZE);
    report->crc_intact = report->crc_stored == report->crc_computed;
}

// True when a search that found an image (result 0 or overrun) sits at offset. This keeps headers
// the search reached out of the unreached list.
bool found_at(const inspect_report *report, uint32_t offset)
{
    for (const inspect_search &search : report->searches)
        if (search.result != 1 && search.offset == offset)
            return true;
    return false;
}

/* The searches of one m2a run over this input alone. */
void search_images(const unsigned char *area, inspect_report *report)
{
    // search_oem_area fills both slots in image_ids order.
    int results[2];
    uint32_t offsets[2];
    search_oem_area(area, results, offsets);
    for (unsigned i = 0; i < 2; ++i) {
        inspect_search *search = &report->searches[i];
        search->id = image_ids[i];
        search->result = results[i];
        search->offset = offsets[i];
        // Only a found image's header is read; a not-found slot keeps the zeros inspect_bytes set.
        if (search->result != 1)
            read_header(area + search->offset, &search->header);
    }

    /* Every header starts with 'V': jump from one to the next. */
    const unsigned char *end = area + OEM_HEADER_LAST_START + 1;
    // Each 'V' up to OEM_HEADER_LAST_START inclusive is tested as a header start. ++at resumes one
    // byte later, so a header starting inside a rejected candidate is still seen.
    for (const unsigned char *at = area;
         (at = static_cast<const unsigned char *>(memchr(at, 'V', end - at))) != NULL; ++at) {
        uint32_t offset = static_cast<uint32_t>(at - area);
        if (nv_image_id_of(at) == 0 || found_at(report, offset))
            continue;
        // The count covers every unreached header, but only the first INSPECT_MAX_UNREACHED
        // offsets are stored. The printers use both.
        if (report->unreached_count < INSPECT_MAX_UNREACHED)
            report->unreached[report->unreached_count] = offset;
        ++report->unreached_count;
    }
}

// These names are the dry run's virtual file paths, served from memory; they are never opened on
// disk.
const char AREA_PATH[] = "the area";
const char PARTITION_PATH[] = "the partition";
const char OEM_DATA_PATH[] = "the OEM data file";
// Indexed by image id; slot 0 is unused.
const char *const IMAGE_PARTITION_PATHS[] = {"", "image 1's partition", "image 2's partition"};

/* What m2a does with the area and the images it finds, each written to a
 * partition of its size. */
void check_area(const unsigned char *area, inspect_report *report)
{
    static const char *const entries[] = {"1:image 1's partition", "2:image 2's partition"};
    // Slot 0 is the area, read from memory. Each found image appends a partition, so count runs
    // from 1 to 3.
    dry_virtual_file files[3] = {{AREA_PATH, area, SCL_SHARED_EFS_RAM_SIZE, S_IFREG}};
    unsigned count = 1;
    // Entries stay NULL for images not found, so m2a names only the found ones.
    dry_run_setup setup = {{NULL, NULL}, AREA_PATH, files, 0};
    for (const inspect_search &search : report->searches) {
        if (search.result == 1)
            continue;
        setup.entries[search.id - 1] = entries[search.id - 1];
        // A found image gets a zero-filled partition of its parti_size plus the 2 CRC bytes:
        // parti_size 0x1000 gives 0x1002 bytes. An overrunning image, which m2a skips, gets only
        // 2.
        uint64_t room = search.result == 0 ? search.header.parti_size + 2ull : 2;
        files[count++] = {IMAGE_PARTITION_PATHS[search.id], NULL, room, S_IFBLK};
    }
    setup.file_count = count;
    // NULL means no child ran and errno says why; otherwise run is freed at the end.
    dry_run_result *run = dry_run_flow(KIPTOR_FLOW_M2A, &setup);
    if (run == NULL) {
        add_problem(report, "kiptor's m2a could not be run over it: %s", strerror(errno));
        return;
    }
    char said[INSPECT_TEXT_SIZE];
    // A status above 1 is 128 plus a signal: 137 reports signal 9. Status 1 without a fatal check
    // is a refusal outside the images, shown as the last two records of log[0].
    if (run->status > 1) {
        add_problem(report, "kiptor's m2a ended by signal %d over it", run->status - 128);
    } else if (run->status != 0 && run->fatal[0] == '\0') {
        dry_run_records(said, sizeof(said), run->log[0], 2, 0);
        add_problem(report, "m2a refuses the area: %s", said);
    }
    for (const inspect_search &search : report->searches) {
        const kiptor_image_note &note = run->notes.images[search.id - 1];
        // A fatal check is charged to the image being handled when the run ended. Stopping in
        // image 1 also means image 2 is never reached.
        if (run->fatal[0] != '\0' && run->notes.current == static_cast<int>(search.id)) {
            add_problem(report, "m2a stops at fatal check \"%s\" writing image %u (parti_size %u)%s",
                        run->fatal, search.id, search.header.parti_size,
                        search.id == NV_IMAGE_ID_STATIC ? ": image 2 is never restored" : "");
        } else if (note.outcome == KIPTOR_IMAGE_SKIPPED) {
            // The skip reason is the last record logged while handling that image.
            dry_run_records(said, sizeof(said), run->log[search.id], 1, 0);
            add_problem(report, "m2a skips image %u: %s", search.id, said);
        }
    }
    free(run);
}

void inspect_oem_data(const unsigned char *data, inspect_report *report)
{
    const unsigned char *area = data;
    // a2m output starts with a fixed header, compared byte for byte with the one
    // oem_data_file_header_bytes builds; the area follows it.
    if (report->kind == INSPECT_OEM_A2M_OUTPUT) {
        unsigned char header[OEM_DATA_FILE_HEADER_SIZE];
        oem_data_file_header_bytes(header);
        report->header_matches = memcmp(data, header, sizeof(header)) == 0;
        area += OEM_DATA_FILE_HEADER_SIZE;
    }
    check_seal(area, SCL_SHARED_EFS_RAM_SIZE, report);
    search_images(area, report);
    // The header mismatch is recorded before m2a runs, so it comes first among the problems.
    if (report->kind == INSPECT_OEM_A2M_OUTPUT && !report->header_matches)
        add_problem(report, "the 40-byte file header is not the one a2m writes");
    check_area(area, report);
}

// Returns true for size 0.
bool all_zero(const unsigned char *data, uint64_t size)
{
    for (uint64_t i = 0; i < size; ++i)
        if (data[i] != 0)
            return false;
    return true;
}

/* The partition as a2m reads it: kiptor's a2m over it alone, for the id its
 * name gives (id 1 where it gives none); then whether what a2m packs can
 * come back. */
void check_partition(const unsigned char *data, inspect_report *report)
{
    static const char *const entries[] = {"", "1:the partition", "2:the partition"};
    // The id comes from the header's name; with no header or an unknown name, id 1 is used.
    unsigned id = report->image_id != 0 ? report->image_id : NV_IMAGE_ID_STATIC;
    // The partition is served from data as a block device. The OEM data file starts empty and is
    // written only in memory.
    dry_virtual_file files[2] = {{PARTITION_PATH, data, report->size, S_IFBLK},
                                 {OEM_DATA_PATH, NULL, 0, S_IFREG}};
    // A single entry, "id:the partition", with the OEM data file as a2m's output.
    dry_run_setup setup = {{entries[id], NULL}, OEM_DATA_PATH, files, 2};
    dry_run_result *run = dry_run_flow(KIPTOR_FLOW_A2M, &setup);
    if (run == NULL) {
        add_problem(report, "kiptor's a2m could not be run over it: %s", strerror(errno));
        return;
    }
    const kiptor_image_note &note = run->notes.images[id - 1];
    char said[INSPECT_TEXT_SIZE];
    // A fatal check counts only while this id was being handled.
    if (run->fatal[0] != '\0' && run->notes.current == static_cast<int>(id)) {
        add_problem(report, "a2m stops at fatal check \"%s\": parti_size %u, %llu bytes", run->fatal,
                    report->header.parti_size, (unsigned long long)report->size);
    } else if (note.outcome == KIPTOR_IMAGE_SKIPPED) {
        // The last two records of this image's log give the skip reason.
        dry_run_records(said, sizeof(said), run->log[id], 2, 0);
        add_problem(report, "a2m skips it: %s", said);
    }
    free(run);
}

void inspect_partition(const unsigned char *data, inspect_report *report)
{
    check_seal(data, report->size, report);
    // With too few bytes, has_header and image_id stay 0 and check_partition falls back to id 1.
    if (report->size >= HEADER_SIZE) {
        report->has_header = 1;
        read_header(data, &report->header);
        report->image_id = nv_image_id_of(data);
        uint32_t parti_size = report->header.parti_size;
        // When parti_size fits, the bytes from parti_size up to the CRC must be zero. For size
        // 0x2000 and parti_size 0x1800 that is 0x7FE bytes, offsets 0x1800 to 0x1FFD.
        report->parti_size_fits = nv_image_size_valid(parti_size, report->size);
        if (report->parti_size_fits)
            report->zero_fill_clean = all_zero(data + parti_size, report->size - 2 - parti_size);
    }
    // a2m runs even without a header, so its refusal is reported as well.
    check_partition(data, report);
}

}  // namespace

void inspect_bytes(const unsigned char *data, uint64_t size, int block_device,
                   inspect_report *report)
{
    // Zeroing first makes every flag false, every count 0 and every header name empty.
    memset(report, 0, sizeof(*report));
    report->size = size;
    report->block_device = block_device;
    report->kind = INSPECT_PARTITION;
    // Only a regular file of one of the two OEM sizes is OEM data. A block device is always a
    // partition; a regular file of any other size is one too, flagged not_oem_size.
    if (!block_device && size == OEM_DATA_FILE_SIZE)
        report->kind = INSPECT_OEM_A2M_OUTPUT;
    else if (!block_device && size == SCL_SHARED_EFS_RAM_SIZE)
        report->kind = INSPECT_OEM_AREA;
    else
        report->not_oem_size = !block_device;

    if (report->kind == INSPECT_PARTITION)
        inspect_partition(data, report);
    else
        inspect_oem_data(data, report);
    // Only recorded problems decide intact; the CRC and zero-fill results are reported but do not
    // count here.
    report->intact = report->problem_count == 0;
}

/* ---- text ---- */

namespace {

/* Length of the valid UTF-8 sequence at text (1 to 4), or 0 when the byte
 * there starts none: overlong forms, surrogates and code points past
 * U+10FFFF are not valid. */
size_t utf8_length(const unsigned char *text)
{
    // Bytes after a NUL are never read: the NUL fails the continuation test and ends the loop.
    unsigned char lead = text[0];
    size_t length;
    uint32_t point;
    if (lead < 0x80)
        return 1;
    // 0xC0 and 0xC1 would only lead overlong two-byte forms, and leads above 0xF4 exceed U+10FFFF,
    // so all of them return 0.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        point = lead & 0x07;
    } else {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((text[i] & 0xC0) != 0x80) /* the NUL ends it here too */
            return 0;
        point = point << 6 | (text[i] & 0x3F);
    }
    // Smallest code point for each length. E0 80 80 decodes to 0, below 0x800, so it is overlong;
    // ED A0 80 decodes to 0xD800, a surrogate.
    static const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < least[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
        return 0;
    return length;
}

/* The code point of the valid UTF-8 sequence of length bytes at c when it
 * is a control character (C0, DEL, or C1: U+0080 to U+009F, which some
 * terminals obey as ESC sequences, such as CSI U+009B), a line or
 * paragraph separator (U+2028, U+2029, where some viewers break a line) or a
 * bidirectional one (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to
 * U+2069, which reorder a line as it is shown), else -1. */
long control_at(const unsigned char *c, size_t length)
{
    if (length == 1 && (c[0] < 0x20 || c[0] == 0x7F))
        return c[0];
    // C2 80 to C2 9F encode U+0080 to U+009F, so the second byte is the code point itself.
    if (length == 2 && c[0] == 0xC2 && c[1] <= 0x9F)
        return c[1];
    // D8 9C encodes U+061C.
    if (length == 2 && c[0] == 0xD8 && c[1] == 0x9C)
        return 0x061C;
    if (length != 3 || c[0] != 0xE2)
        return -1;
    // Every three-byte form led by E2 lies in U+2000 to U+2FFF: E2 80 8E gives 0x200E, and E2 81
    // A6 gives 0x2066.
    long point = 0x2000 | (c[1] & 0x3F) << 6 | (c[2] & 0x3F);
    bool bidi = point == 0x200E || point == 0x200F || (point >= 0x2028 && point <= 0x202E) ||
                (point >= 0x2066 && point <= 0x2069);
    return bidi ? point : -1;
}

// An empty string counts as valid.
bool is_utf8(const char *text)
{
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c;) {
        size_t length = utf8_length(c);
        if (length == 0)
            return false;
        c += length;
    }
    return true;
}

const char *kind_text(const inspect_report *report)
{
    switch (report->kind) {
    case INSPECT_OEM_A2M_OUTPUT:
        return "OEM data file, a2m output (40-byte header, then the area)";
    case INSPECT_OEM_AREA:
        return "OEM data file, the area alone (m2a input)";
    default:
        return report->block_device ? "backup partition (block device)"
                                    : "backup partition image (file)";
    }
}

// The name is printed in JSON string form even in the text report.
void print_header_fields(FILE *out, const inspect_header *header)
{
    fputs("name ", out);
    inspect_print_json_string(out, header->name);
    fprintf(out, ", flash_parti_ver 0x%08x, total_nv_item_number %d, parti_size %u",
            header->flash_parti_ver, header->total_nv_item_number, header->parti_size);
}

void print_crc_text(FILE *out, const inspect_report *report)
{
    if (report->has_crc)
        fprintf(out, "  CRC: stored 0x%04x, computed 0x%04x: %s\n", report->crc_stored,
                report->crc_computed, report->crc_intact ? "intact" : "BROKEN");
    else
        fputs("  CRC: none (fewer than 2 bytes)\n", out);
}

void print_oem_text(FILE *out, const inspect_report *report)
{
    if (report->kind == INSPECT_OEM_A2M_OUTPUT)
        fprintf(out, "  file header: %s\n",
                report->header_matches ? "the constant header" : "DIFFERS from the constant header");
    print_crc_text(out, report);
    for (const inspect_search &search : report->searches) {
        if (search.result == 1) {
            fprintf(out, "  image %u: not found\n", search.id);
            continue;
        }
        fprintf(out, "  image %u at offset %u: ", search.id, search.offset);
        print_header_fields(out, &search.header);
        // Any found result other than 0 is an overrun.
        fputs(search.result == 0 ? "\n" : "; reaches past the image space, m2a skips it\n", out);
    }
    // At most INSPECT_MAX_UNREACHED offsets are listed; the total is added when it is larger.
    for (unsigned i = 0; i < report->unreached_count && i < INSPECT_MAX_UNREACHED; ++i)
        fprintf(out, "  header at offset %u not reached by the search: m2a would miss it\n",
                report->unreached[i]);
    if (report->unreached_count > INSPECT_MAX_UNREACHED)
        fprintf(out, "  ... %u such headers in all\n", report->unreached_count);
}

void print_partition_text(FILE *out, const inspect_report *report)
{
    if (report->not_oem_size)
        fprintf(out, "  not an OEM data file: 0x%llx bytes, expected 0x%x (a2m output) or 0x%x "
                     "(the area alone)\n",
                (unsigned long long)report->size, OEM_DATA_FILE_SIZE,
                SCL_SHARED_EFS_RAM_SIZE);
    print_crc_text(out, report);
    if (!report->has_header) {
        fputs("  header: none (fewer than 60 bytes)\n", out);
        return;
    }
    fputs("  header: ", out);
    print_header_fields(out, &report->header);
    fputc('\n', out);
    if (report->image_id != 0)
        fprintf(out, "  image id %u\n", report->image_id);
    else
        fputs("  image id: none (the name is no image's)\n", out);
    uint32_t parti_size = report->header.parti_size;
    // The upper bound is size minus the CRC's 2 bytes, clamped at 0 for sizes under 2.
    if (!report->parti_size_fits)
        fprintf(out, "  parti_size does NOT fit: a partition of %llu bytes holds 60 to %llu\n",
                (unsigned long long)report->size,
                (unsigned long long)(report->size >= 2 ? report->size - 2 : 0));
    else if (parti_size + 2ull == report->size)
        fputs("  zero fill: none, the image ends where the CRC begins\n", out);
    else
        fprintf(out, "  zero fill (bytes %u to %llu): %s\n", parti_size,
                (unsigned long long)(report->size - 3),
                report->zero_fill_clean ? "zero, as kiptor writes it" : "NOT all zero");
}

}  // namespace

void inspect_print_text_string(FILE *out, const char *text)
{
    // A byte that starts no valid sequence is escaped alone and scanning resumes at the next byte,
    // so a lone 0xFF prints as \xff.
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c;) {
        size_t length = utf8_length(c);
        if (length == 1 && *c == '\\') {
            fputs("\\\\", out);
        } else if (length == 0 || control_at(c, length) >= 0) {
            length = length != 0 ? length : 1;
            for (size_t i = 0; i < length; ++i)
                fprintf(out, "\\x%02x", c[i]);
        } else {
            fwrite(c, 1, length, out);
        }
        c += length;
    }
}

void inspect_print_text(FILE *out, const char *path, const inspect_report *report)
{
    inspect_print_text_string(out, path);
    // The path is printed unquoted in text-string form before the kind and the size.
    fprintf(out, ": %s, %llu bytes\n", kind_text(report), (unsigned long long)report->size);
    if (report->kind == INSPECT_PARTITION)
        print_partition_text(out, report);
    else
        print_oem_text(out, report);
    for (unsigned i = 0; i < report->problem_count; ++i)
        fprintf(out, "  kiptor: %s\n", report->problems[i]);
    fprintf(out, "  %s\n", report->intact ? "intact" : "DAMAGED");
}

/* ---- JSON ---- */

void inspect_print_json_string(FILE *out, const char *text)
{
    fputc('"', out);
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c;) {
        size_t length = utf8_length(c);
        if (length == 1 && (*c == '"' || *c == '\\')) {
            fprintf(out, "\\%c", *c);
        } else if (length == 0) {
            fputs("\\ufffd", out);
            length = 1;
        } else if (control_at(c, length) >= 0) {
            fprintf(out, "\\u%04lx", control_at(c, length));
        } else {
            fwrite(c, 1, length, out);
        }
        c += length;
    }
    fputc('"', out);
}

const char *inspect_json_boolean(int value)
{
    return value ? "true" : "false";
}

void inspect_print_json_path(FILE *out, const char *key, const char *path)
{
    fprintf(out, "\"%s\": ", key);
    inspect_print_json_string(out, path);
    if (is_utf8(path))
        return;
    fprintf(out, ", \"%s_hex\": \"", key);
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(path); *c; ++c)
        fprintf(out, "%02x", *c);
    fputc('"', out);
}

namespace {

/* By enum inspect_kind. */
const char *const kind_json[] = {"oem-a2m-output", "oem-area", "partition"};

void print_header_json(FILE *out, const inspect_header *header)
{
    fputs("{\"name\": ", out);
    inspect_print_json_string(out, header->name);
    fprintf(out, ", \"flash_parti_ver\": %u, \"total_nv_item_number\": %d, \"parti_size\": %u}",
            header->flash_parti_ver, header->total_nv_item_number, header->parti_size);
}

void print_crc_json(FILE *out, const inspect_report *report)
{
    if (report->has_crc)
        fprintf(out, ", \"crc\": {\"stored\": %u, \"computed\": %u, \"intact\": %s}",
                report->crc_stored, report->crc_computed, inspect_json_boolean(report->crc_intact));
    else
        fputs(", \"crc\": null", out);
}

void print_oem_json(FILE *out, const inspect_report *report)
{
    if (report->kind == INSPECT_OEM_A2M_OUTPUT)
        fprintf(out, ", \"header_matches\": %s", inspect_json_boolean(report->header_matches));
    fputs(", \"images\": [", out);
    // Both slots are always printed, found or not, in image_ids order.
    for (unsigned i = 0; i < 2; ++i) {
        const inspect_search &search = report->searches[i];
        fprintf(out, "%s{\"id\": %u, \"found\": %s", i ? ", " : "", search.id,
                inspect_json_boolean(search.result != 1));
        if (search.result != 1) {
            fprintf(out, ", \"offset\": %u, \"overruns\": %s, \"header\": ", search.offset,
                    inspect_json_boolean(search.result == OEM_IMAGE_OVERRUNS_AREA));
            print_header_json(out, &search.header);
        }
        fputc('}', out);
    }
    fprintf(out, "], \"unreached_header_count\": %u, \"unreached_headers\": [",
            report->unreached_count);
    for (unsigned i = 0; i < report->unreached_count && i < INSPECT_MAX_UNREACHED; ++i)
        fprintf(out, "%s%u", i ? ", " : "", report->unreached[i]);
    fputc(']', out);
}

void print_partition_json(FILE *out, const inspect_report *report)
{
    // Only a regular file that fits neither OEM size carries this field.
    if (report->not_oem_size)
        fprintf(out, ", \"expected_oem_sizes\": [%u, %u]", OEM_DATA_FILE_SIZE,
                SCL_SHARED_EFS_RAM_SIZE);
    fputs(", \"header\": ", out);
    if (report->has_header)
        print_header_json(out, &report->header);
    else
        fputs("null", out);
    // Without a header these stay at inspect_bytes's zeros: image_id 0 and both flags false.
    fprintf(out, ", \"image_id\": %u, \"parti_size_fits\": %s, \"zero_fill_clean\": %s",
            report->image_id, inspect_json_boolean(report->parti_size_fits), inspect_json_boolean(report->zero_fill_clean));
}

}  // namespace

void inspect_print_json(FILE *out, const char *path, const inspect_report *report)
{
    fputc('{', out);
    inspect_print_json_path(out, "path", path);
    // kind_json is indexed by the enum's value, so its order must follow enum inspect_kind.
    fprintf(out, ", \"kind\": \"%s\", \"size\": %llu, \"block_device\": %s, \"intact\": %s",
            kind_json[report->kind], (unsigned long long)report->size,
            inspect_json_boolean(report->block_device), inspect_json_boolean(report->intact));
    fputs(", \"problems\": [", out);
    for (unsigned i = 0; i < report->problem_count; ++i) {
        fputs(i ? ", " : "", out);
        inspect_print_json_string(out, report->problems[i]);
    }
    fputc(']', out);
    // The crc field comes after problems for both kinds, before the kind-specific fields.
    print_crc_json(out, report);
    if (report->kind == INSPECT_PARTITION)
        print_partition_json(out, report);
    else
        print_oem_json(out, report);
    fputc('}', out);
}
