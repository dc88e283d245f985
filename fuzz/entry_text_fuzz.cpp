// The text of a -b/-e option: list push, lookups and destruction.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "kiptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    if (kiptor_init_input_file_list() != 0)
        abort();
    int pushed = kiptor_push_input_to_file_list(text.c_str());
    kiptor_push_input_to_file_list("1:/second");  // after a failure too, as main never does

    const input_file_node *first = kiptor_input_file_list();
    const char *colon = strchr(text.c_str(), ':');
    if (pushed == 0) {
        // an accepted entry has a colon, a non-zero id and the rest as its name
        if (colon == nullptr || first->id == 0 || first->name == nullptr ||
            strcmp(first->name, colon + 1) != 0 || colon - text.c_str() > 9)
            abort();
        if (find_file_name_by_id(first->id) != first->name)
            abort();
    }
    if (find_file_name_by_id(0) != nullptr)
        abort();
    kiptor_destroy_input_file_list();
    if (kiptor_input_file_list() != nullptr)
        abort();
    return 0;
}
