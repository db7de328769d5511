# ccache with the base directory set to the source root and the directory left out of
# the hash, so that a fresh clone in another folder reuses the objects of an earlier one.
find_program(OV_CCACHE ccache)
if(OV_CCACHE AND NOT DEFINED ENV{OV_NO_CCACHE})
  set(_launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${OV_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
endif()
