// The image searches of m2a and the bound on a found image, over an area laid
// out from the input.
#include "oem_area_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FuzzArea area;
    lay_out_area(area, data, size);
    search_both_images(area.bytes);
    return 0;
}
