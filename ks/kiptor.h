/* kiptor: the input file list, the settings and the transfer flows. */
#ifndef KS_KIPTOR_H
#define KS_KIPTOR_H

#include <getopt.h>
#include <stdint.h>

/* Room for the -d and -o texts, terminating NUL included. */
#define KIPTOR_SETTING_SIZE 512

struct input_file_node {
    int32_t id;
    char *name;
    struct input_file_node *next;
};

int kiptor_init_input_file_list(void);
int kiptor_push_input_to_file_list(const char *text);
const char *find_file_name_by_id(int id);
void kiptor_destroy_input_file_list(void);

/* ---- the settings and the flows ---- */

#define KIPTOR_FLOW_NONE 0
#define KIPTOR_FLOW_A2M 1
#define KIPTOR_FLOW_M2A 2

/* kiptor's options, for getopt_long: the table ends with a zero entry. */
#define KIPTOR_SHORT_OPTIONS "d:b:o:e:"
#define KIPTOR_OPTION_COUNT 4
extern const struct option kiptor_long_options[KIPTOR_OPTION_COUNT + 1];

/* One option of kiptor's command line ('d', 'o', 'b' or 'e') into the
 * settings or the input file list, as kiptor takes it: the last -d and -o
 * win; 0, or 1 with the reason logged. */
int kiptor_take_option(int option, const char *value);
const char *kiptor_destination(void);
/* The settings as a new process has them: a2m, "/data/oemdata.mbn". */
void kiptor_default_settings(void);
const char *kiptor_oem_data_path(void);
/* The flow the -d setting selects. */
int kiptor_selected_flow(void);
/* Runs a flow over the settings and the list: 0 when it reaches its end,
 * 1 when it fails; a fatal check ends the process. */
int kiptor_run_flow(int flow);
int kiptor_pack_to_oem_data(void);
int kiptor_unpack_from_oem_data(void);

/* What a flow did with each image id, kept where kiptor_run_notes points
 * (kiptor itself keeps none): the image being handled, and each one's
 * outcome once the flow has decided it. An image the flow never reached
 * keeps KIPTOR_IMAGE_NOT_REACHED; the one being handled when a fatal check
 * ends the process is the one that stopped the run. */
enum kiptor_image_outcome {
    KIPTOR_IMAGE_NOT_REACHED,
    KIPTOR_IMAGE_NOT_NAMED,   /* no -b/-e entry for the id (m2a: found, only logged) */
    KIPTOR_IMAGE_NOT_IN_FILE, /* m2a: the search does not find it */
    KIPTOR_IMAGE_MOVED,       /* packed into the area, or written back and read back */
    KIPTOR_IMAGE_SKIPPED,     /* logged, and the flow goes on */
};

struct kiptor_image_note {
    enum kiptor_image_outcome outcome;
    uint32_t offset; /* a2m: where it is packed; m2a: where it was found */
    uint32_t parti_size;
};

struct kiptor_run_notes {
    int current; /* the id being handled, 0 outside the images */
    struct kiptor_image_note images[2];
};

extern struct kiptor_run_notes *kiptor_run_notes;

/* The first node of the list, or NULL when no list exists. */
const struct input_file_node *kiptor_input_file_list(void);

#endif
