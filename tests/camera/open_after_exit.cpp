// Loads quillet after registering an exit handler, so that the handler runs
// after the module's exit-time destructors, as a late exit handler or a
// thread of a dying process would, and prints what open and close answer.
#include <stdio.h>
#include <stdlib.h>

#include <hardware/camera.h>

static const camera_module_t *camera;
static hw_device_t *opened;

static void use_the_module_after_its_destructors(void)
{
    hw_device_t *device = NULL;
    int open_rv = camera->common.methods->open(&camera->common, "1", &device);
    int close_rv = opened->close(opened);
    printf("open %d, close %d\n", open_rv, close_rv);
    fflush(stdout);
}

int main()
{
    atexit(use_the_module_after_its_destructors);
    setenv("HAL_LIBRARY_PATH", KQ_HAL_DIR, 1);
    const hw_module_t *module = NULL;
    if (hw_get_module("camera", &module) != 0)
        return 2;
    camera = reinterpret_cast<const camera_module_t *>(module);
    if (camera->common.methods->open(&camera->common, "0", &opened) != 0)
        return 3;
    return 0;
}
