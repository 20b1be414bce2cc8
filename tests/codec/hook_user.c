/* A shared object that uses libdeflate's process-wide allocator hook, as another library
 * in a host process might: its import of the hook is what the codec looks for. */
#include <libdeflate.h>

void *zem_test_hook_user(void) { return (void *)&libdeflate_set_memory_allocator; }
