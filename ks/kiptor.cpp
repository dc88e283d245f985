/* kiptor: moves the NV item backup images between the two backup partitions
 * and the OEM data file. The command line; the flows are kiptor_flows.cpp. */
#include "kiptor.h"

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <string.h>

#include "kiptor_system.h"

static void print_usage(void)
{
    printf("\nBuilt on '%s' at '%s'\n", __DATE__, __TIME__);
    printf("\n\nExample usage:\n\tsudo kiptor -d a2m"
           " -b 1:/dev/block/platform/zir_sdcc.1/by-name/veskstanvbk"
           " -b 2:/dev/block/platform/zir_sdcc.1/by-name/veskdycnvbk"
           " -o /data/oemdata.mbn\n");
}

static int keep_output_off(const char *const *paths, int count)
{
    if (kiptor_keep_output_off(paths, count) == 0)
        return 0;
    KIPTOR_LOG("Unable to open %s in place of standard output or error on a partition or the OEM "
               "data file: %s", KIPTOR_NULL_DEVICE, strerror(errno));
    return 1;
}

int main(int argc, char **argv)
{
    if (kiptor_start_process() != 0) {
        KIPTOR_LOG("Unable to open %s for a closed standard descriptor: %s", KIPTOR_NULL_DEVICE,
                   strerror(errno));
        return 1;
    }
    if (keep_output_off(NULL, 0) != 0)
        return 1;
    if (argc < 2) {
        print_usage();
        return 1;
    }
    if (kiptor_init_input_file_list() != 0) {
        KIPTOR_LOG("Failed to initialize file list");
        return 1;
    }
    int option;
    while ((option = getopt_long(argc, argv, KIPTOR_SHORT_OPTIONS, kiptor_long_options, NULL)) != -1) {
        if (option == 'b' || option == 'e')
            printf("-b/-e optarg %s\n", optarg);
        if (option == '?') {
            KIPTOR_LOG("Unrecognized option");
            print_usage();
            return 1;
        }
        if (kiptor_take_option(option, optarg) != 0) {
            if (option == 'b' || option == 'e')
                kiptor_destroy_input_file_list();
            return 1;
        }
    }
    /* Standard output or error may be the file the flow reads or writes:
     * then the echo and the rest go nowhere; elsewhere the echo goes out
     * before anything is read or written. */
    const char *const data_files[] = {find_file_name_by_id(1), find_file_name_by_id(2),
                                      kiptor_oem_data_path()};
    if (keep_output_off(data_files, 3) != 0)
        return 1;
    fflush(stdout);
    if (kiptor_run_flow(kiptor_selected_flow()) != 0)
        return 1;
    kiptor_destroy_input_file_list();
    KIPTOR_LOG("return success.");
    return 0;
}
