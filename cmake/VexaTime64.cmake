# On 32-bit targets glibc keeps time_t and off_t at 32 bits unless asked
# (_TIME_BITS=64 needs _FILE_OFFSET_BITS=64 and glibc 2.34 or later). Where
# the C library has 64-bit time, the whole tree is built with it, and so are
# the programs that use the library, since its headers hold timeval and off_t:
# VEXA_TIME64_DEFINITIONS is what vexa_utils passes on to them.
set(VEXA_TIME64_DEFINITIONS "")
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_DEFINITIONS -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64)
  check_cxx_source_compiles([[
#include <sys/types.h>
#include <ctime>
static_assert(sizeof(time_t) == 8 && sizeof(off_t) == 8, "32-bit time");
int main() { return 0; }
]] VEXA_HAVE_TIME64)
  unset(CMAKE_REQUIRED_DEFINITIONS)
  if(VEXA_HAVE_TIME64)
    set(VEXA_TIME64_DEFINITIONS _FILE_OFFSET_BITS=64 _TIME_BITS=64)
    add_compile_definitions(${VEXA_TIME64_DEFINITIONS})
  else()
    message(WARNING "time_t stays 32 bits on this target: log times are wrong from 2038-01-19 on")
  endif()
endif()
