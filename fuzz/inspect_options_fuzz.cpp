// kiptor-inspect's command line: the input split at NUL bytes into the
// words after the program name, read with kiptor's own entry rules.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "kiptor.h"
#include "kiptor_inspect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The program name fills the first slot. At most 24 words are collected in all, so later bytes
    // are ignored.
    std::vector<std::string> words = {"kiptor-inspect"};
    std::string word;
    for (size_t i = 0; i < size && words.size() < 24; ++i) {
        if (data[i] != 0) {
            word += static_cast<char>(data[i]);
        } else {
            // Each NUL ends a word, so adjacent NULs give empty words. A final word without a NUL
            // is kept only if it is non-empty.
            words.push_back(word);
            word.clear();
        }
    }
    if (!word.empty())
        words.push_back(word);
    // argv points into the strings held by words, so words must outlive the parse.
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    int argc = static_cast<int>(words.size());

    // The parse may push entries onto this list, so it must exist first.
    if (kiptor_init_input_file_list() != 0)
        __builtin_trap();
    inspect_options options;
    int result = inspect_parse_options(argc, argv.data(), &options);
    if (result != 0 && result != INSPECT_HELP && result != 2)
        __builtin_trap();
    if (result == 0) {
        bool extracting = options.extract_to != nullptr;
        // On success the paths must be exactly the trailing words up to argc.
        if (options.paths + options.path_count != argv.data() + argc)
            __builtin_trap();
        // Plan mode takes no paths, extraction or force, needs a2m or m2a, and keeps oem_data_path
        // under 512 bytes.
        if (options.plan && (options.path_count != 0 || extracting || options.force ||
                             (!options.a2m && !options.m2a) || strlen(options.oem_data_path) >= 512))
            __builtin_trap();
        // Without plan there must be at least one path, exactly one when extracting, and force
        // only with extraction.
        if (!options.plan && (options.path_count < 1 || (extracting && options.path_count != 1) ||
                              (options.force && !extracting)))
            __builtin_trap();
        for (const input_file_node *node = kiptor_input_file_list(); node && node->next; node = node->next)
            if (node->id == 0 || node->name == nullptr)
                __builtin_trap();
    }
    // The list is destroyed on every run so the next input starts empty.
    kiptor_destroy_input_file_list();
    return 0;
}
