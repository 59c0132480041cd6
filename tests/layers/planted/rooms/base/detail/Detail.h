// A folder of headers alone: it belongs to the room above it.
#define BASE_DETAIL 1
