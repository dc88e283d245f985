/* kiptor's input file list: which partition path serves which image id, as
 * the -b and -e options give it. Shared by kiptor and kiptor-inspect. */
#include "kiptor.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "kiptor_system.h"

// Holds the id text before the colon plus its NUL, so an id of at most 9 characters is read and a
// longer one is refused.
#define ID_TEXT_SIZE 10

// Head of a singly linked list whose last node is always a blank one: each push fills the current
// last node and appends a fresh blank after it, so the head itself carries the first entry once
// one is pushed.
static struct input_file_node *input_file_list_root;

// Must run before any push or lookup; the head starts out as the blank tail.
int kiptor_init_input_file_list(void)
{
    input_file_list_root = (struct input_file_node *)calloc(1, sizeof(struct input_file_node));
    if (input_file_list_root == NULL) {
        kiptor_log_msg(KIPTOR_MSG_ERROR, __func__, 125, "Memory allocation failure: %s",
                       strerror(errno));
        return 1;
    }
    return 0;
}

int kiptor_push_input_to_file_list(const char *text)
{
    if (input_file_list_root == NULL) {
        kiptor_log_msg(KIPTOR_MSG_ERROR, __func__, 205, "List root not initialized");
        return 1;
    }
    // Walks to the blank tail node, which this call fills in.
    struct input_file_node *entry = input_file_list_root;
    while (entry->next != NULL)
        entry = entry->next;

    struct input_file_node *blank = (struct input_file_node *)calloc(1, sizeof(*blank));
    if (blank == NULL) {
        kiptor_log_msg(KIPTOR_MSG_ERROR, __func__, 211, "Memory allocation failure: %s",
                       strerror(errno));
        return 1;
    }
    entry->next = blank;

    // For "1:/dev/block/a" the colon is at index 1, so id_len is 1, id_text is "1", the id is 1
    // and the name is "/dev/block/a".
    const char *colon = strchr(text, ':');
    if (colon == NULL) {
        kiptor_log_msg(KIPTOR_MSG_ERROR, __func__, 219,
                       "Input not in the form <image_id:image_file_name>");
        return 1;
    }
    /* An id text that does not fit the buffer is refused rather than cut to
     * a different id. */
    size_t id_len = (size_t)(colon - text);
    if (id_len < ID_TEXT_SIZE) {
        char id_text[ID_TEXT_SIZE] = {0};
        strlcpy(id_text, text, id_len + 1);
        entry->id = atoi(id_text);
    }
    // The id is still 0 from calloc when the id text was too long, and atoi gives 0 for "0" or for
    // text without leading digits, so all of these are refused here.
    if (entry->id == 0) {
        kiptor_log_msg(KIPTOR_MSG_ERROR, __func__, 228,
                       "Input not of the form <image_id:image_file_name> ");
        return 1;
    }

    // Sized from the whole input, so the part after the colon always fits.
    size_t name_size = strlen(text) + 1;
    entry->name = (char *)malloc(name_size);
    if (entry->name == NULL) {
        kiptor_log_msg(KIPTOR_MSG_ERROR, __func__, 236, "Memory allocation failure: %s",
                       strerror(errno));
        return 1;
    }
    if (strlcpy(entry->name, colon + 1, name_size) >= name_size) {
        kiptor_log_msg(KIPTOR_MSG_ERROR, __func__, 242, "String was truncated while copying");
        return 1;
    }
    return 0;
}

const char *find_file_name_by_id(int id)
{
    // Stops before the blank tail, whose id and name were never set; with duplicate ids the
    // earliest pushed wins, and an id never pushed gives NULL.
    for (const struct input_file_node *node = input_file_list_root; node && node->next;
         node = node->next) {
        if (node->id == id)
            return node->name;
    }
    return NULL;
}

void kiptor_destroy_input_file_list(void)
{
    // Frees every node, the blank tail included; with no list the loop does nothing. Clearing the
    // head afterwards makes a later push report the list as uninitialised.
    struct input_file_node *node = input_file_list_root;
    while (node != NULL) {
        struct input_file_node *next = node->next;
        free(node->name);
        node->name = NULL;
        free(node);
        node = next;
    }
    kiptor_log_msg(KIPTOR_MSG_INFO, __func__, 171, "destroy the input file list <id, file_name>");
    input_file_list_root = NULL;
}

// When nothing was pushed this is the lone blank node, so a caller walking it should stop at the
// node whose next is NULL.
const struct input_file_node *kiptor_input_file_list(void)
{
    return input_file_list_root;
}
