# Compiler cache: used whenever ccache is installed. The scripts set
# CCACHE_BASEDIR to the source folder so that clones in different folders
# share cached objects (paths below it are hashed relative to it).
find_program(SC_CCACHE ccache)
if(SC_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${SC_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${SC_CCACHE})
endif()
