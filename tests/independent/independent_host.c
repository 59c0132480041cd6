/* A host written from the contract's description alone: it includes nothing of the
 * project, lays out the module header itself, loads QUENLOW.PEX with dlopen, fills the
 * services it needs and the data slots, starts the module on a system directory with a
 * QUENLOW.INI, then raises a carrier loss and, in a second start, an Alt-H. It checks what
 * the module asked of it and exits 0 when everything was as the contract says, 1 otherwise.
 * Usage: independent_host PATH/QUENLOW.PEX SCRATCH_DIRECTORY */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

typedef union {
    void *ptr;
    int32_t value;
} Slot;
typedef struct {
    char magic[8];
    uint32_t abi_version;
    int16_t (*entry)(int16_t argc, char **argv);
    void *services[256];
    Slot data[36];
} Header;

static int failures;
#define CHECK(condition, what)                                                                                         \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            fprintf(stderr, "independent host: %s\n", what);                                                           \
            ++failures;                                                                                                \
        }                                                                                                              \
    } while (0)

/* What the module asked for, in order. */
static char calls[8192];
static void note(const char *text) {
    strncat(calls, text, sizeof calls - strlen(calls) - 1);
    strncat(calls, "\n", sizeof calls - strlen(calls) - 1);
}

typedef struct {
    int16_t kind;
    void *handler;
    void *context;
    int live;
} Registration;
static Registration registrations[8];
static int registration_count;
static char message[4096];
static char ini_path[1024];

static void key_out(int16_t key) {
    (void)key;
    note("key out");
}
static void print(const char *format, ...) {
    (void)format;
    note("print");
}
static char wait_key(const char *keys) {
    note("wait key");
    return keys[0];
}
static void log_line(int16_t kind, const char *format, ...) {
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    (void)kind;
    note(text);
}
static void hang_up(void) { note("hang up"); }
static void post_message(const char *from, const char *to, const char *subject, int16_t area, uint8_t is_private) {
    char text[512];
    snprintf(text, sizeof text, "post from %s to %s: %s, area %d, private %d", from, to, subject, area, is_private);
    note(text);
}
static void install_handler(int16_t kind, void *handler, void *context) {
    char text[64];
    snprintf(text, sizeof text, "install %d", kind);
    note(text);
    if (registration_count < 8)
        registrations[registration_count++] = (Registration){kind, handler, context, 1};
}
static void remove_handler(int16_t kind, void *handler, void *context) {
    char text[64];
    int i;
    snprintf(text, sizeof text, "remove %d", kind);
    note(text);
    for (i = 0; i < registration_count; ++i)
        if (registrations[i].kind == kind && registrations[i].handler == handler && registrations[i].context == context)
            registrations[i].live = 0;
}
static void message_begin(const char *line) { snprintf(message, sizeof message, "%s|", line); }
static void message_append(const char *line) {
    strncat(message, line, sizeof message - strlen(message) - 1);
    strncat(message, "|", sizeof message - strlen(message) - 1);
}
static void set_color(uint8_t attribute) {
    (void)attribute;
    note("color");
}
static void read_ini_value(const char *path, const char *key, char *destination, int16_t capacity) {
    /* The smallest reader that serves: "key = value" lines, first match, exact key. */
    FILE *file = fopen(path, "r");
    char line[256];
    destination[0] = '\0';
    snprintf(ini_path, sizeof ini_path, "%s", path);
    if (file == NULL)
        return;
    while (fgets(line, sizeof line, file) != NULL) {
        size_t length = strlen(key);
        if (strncmp(line, key, length) == 0 && strncmp(line + length, " = ", 3) == 0) {
            char *value = line + length + 3;
            value[strcspn(value, "\r\n")] = '\0';
            snprintf(destination, (size_t)capacity, "%s", value);
            break;
        }
    }
    fclose(file);
}

static uint8_t user[1024], date[3] = {22, 12, 26}, clock_bytes[3] = {9, 5, 0};
static char menu[80] = "FILES", first_name[36] = "John", system_path[1024];
static uint8_t system_record[512];

static Header *start(const char *module_path) {
    void *handle = dlopen(module_path, RTLD_NOW | RTLD_LOCAL);
    Header *header;
    if (handle == NULL) {
        fprintf(stderr, "independent host: %s\n", dlerror());
        exit(1);
    }
    header = (Header *)dlsym(handle, "pex_header");
    CHECK(header != NULL, "no pex_header");
    if (header == NULL)
        exit(1);
    CHECK(memcmp(header->magic, "PEXMOD\0\0", 8) == 0, "wrong magic");
    CHECK(header->abi_version == 1, "wrong ABI version");
    memset(header->services, 0, sizeof header->services);
    header->services[23] = (void *)key_out;
    header->services[27] = (void *)print;
    header->services[133] = (void *)wait_key;
    header->services[135] = (void *)log_line;
    header->services[136] = (void *)hang_up;
    header->services[137] = (void *)post_message;
    header->services[146] = (void *)install_handler;
    header->services[166] = (void *)message_begin;
    header->services[167] = (void *)message_append;
    header->services[186] = (void *)remove_handler;
    header->services[189] = (void *)set_color;
    header->services[193] = (void *)read_ini_value;
    header->data[0].ptr = user;
    header->data[1].ptr = date;
    header->data[2].ptr = clock_bytes;
    header->data[10].ptr = menu;
    header->data[11].ptr = first_name;
    header->data[14].ptr = system_path;
    header->data[15].ptr = system_record;
    header->data[17].value = 2400;
    return header;
}

int main(int argc, char **argv) {
    char file_name[1200];
    FILE *file;
    Header *header;
    char *arguments[2] = {"QUENLOW", NULL};
    int16_t result;
    if (argc != 3) {
        fprintf(stderr, "usage: independent_host QUENLOW.PEX SCRATCH_DIRECTORY\n");
        return 2;
    }
    snprintf(system_path, sizeof system_path, "%s/", argv[2]);
    mkdir(argv[2], 0755);
    snprintf(file_name, sizeof file_name, "%sQUENLOW.INI", system_path);
    file = fopen(file_name, "w");
    fprintf(file,
            "MsgFile_1 = %sE.MSG\nLangDesc_1 = English\nAllowDrop_1 = GOODBYE\n"
            "MsgArea = 12\nMsgFrom = Sam Sysop\nMsgSubject = Dropped\nMsgPrivate = Yes\n"
            "LogToPB = Yes\nExpire = Yes\n",
            system_path);
    fclose(file);
    snprintf(file_name, sizeof file_name, "%sE.MSG", system_path);
    file = fopen(file_name, "w");
    fprintf(file, "Dear ~F, level ~L, speed ~B, on ~E at ~T\n");
    fclose(file);

    /* The user record: name at 0x04, level at 0x60, language at 0x227, X at 0x367. */
    strcpy((char *)user + 0x04, "John Caller");
    user[0x60] = 20;
    strcpy((char *)user + 0x227, "English");
    user[0x367] = 5;
    strcpy((char *)system_record + 0x51, "Sam Sysop");

    header = start(argv[1]);
    result = header->entry(1, arguments);
    CHECK(result == -1, "the module should stay loaded");
    CHECK(strcmp(ini_path + strlen(ini_path) - 11, "QUENLOW.INI") == 0, "QUENLOW.INI not read");
    CHECK(registration_count == 2 && registrations[0].kind == 6 && registrations[1].kind == 7,
          "key handler then carrier handler expected");
    CHECK(registrations[0].context == (void *)header, "the context is the module's header");

    /* Carrier loss in FILES. */
    calls[0] = '\0';
    CHECK(((int16_t(*)(void))registrations[1].handler)() == 1, "carrier handler should act");
    CHECK(strstr(calls, "Vardell 1.2 \xFE John Caller Dropped Carrier in FILES!\n") != NULL, "the log line");
    CHECK(strstr(calls, "post from Sam Sysop to John Caller: Dropped, area 12, private 1") != NULL, "the post");
    CHECK(user[0x60] == 5, "Expire lowers the level to the X value");
    CHECK(strcmp(message, "Dear John, level 5, speed 2400, on 22/12/26 at 09:05:00\n|"
                          "\xFE\xFE\xFE Quenlow 1.2 \xFE\xFE\xFE|") == 0,
          "the message text");

    /* Alt-H: withdraw the carrier handler, log, hang up, in that order. */
    calls[0] = '\0';
    CHECK(((int16_t(*)(uint16_t))registrations[0].handler)(0x2368) == 0, "plain h is not taken");
    CHECK(calls[0] == '\0', "plain h calls nothing");
    CHECK(((int16_t(*)(uint16_t))registrations[0].handler)(0x2300) == 1, "Alt-H is taken");
    CHECK(strcmp(calls, "remove 7\nVardell 1.2 \xFE Sysop pressed [ALT][H] in FILES!\nhang up\n") == 0,
          "withdraw, log, hang up");
    CHECK(registrations[1].live == 0, "the carrier handler is withdrawn");

    /* "off" ends at once. */
    registration_count = 0;
    {
        char *off[3] = {"QUENLOW", "off", NULL};
        CHECK(header->entry(2, off) == 0 && registration_count == 0, "off ends at once");
    }
    if (failures == 0)
        printf("independent host: QUENLOW.PEX behaved as the contract says\n");
    return failures == 0 ? 0 : 1;
}
