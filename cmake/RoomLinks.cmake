# What the layering check (scripts/check-layers) reads of the build: every target the
# project defines, the folder it is defined in, its sources and what it links, written at
# configure time so that the check follows the CMakeLists.txt files as they are.

# quenlow_write_room_links(OUTPUT): writes one tab-separated line per fact into OUTPUT:
#   target    NAME TYPE SOURCE_DIR
#   source    NAME PATH           (as in SOURCES: relative to SOURCE_DIR, or a generator expression)
#   link      NAME ITEM           (LINK_LIBRARIES: what NAME itself links, private or public)
#   interface NAME ITEM           (INTERFACE_LINK_LIBRARIES: what NAME passes on to its users)
# Call it after the last add_subdirectory(), so that every target is defined.
function(quenlow_write_room_links output)
  set(lines "")
  set(properties SOURCES LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
  set(kinds source link interface)
  set(directories "${CMAKE_SOURCE_DIR}")
  while(directories)
    list(POP_FRONT directories directory)
    get_property(subdirectories DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
    list(APPEND directories ${subdirectories})
    get_property(targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      get_target_property(source_dir ${target} SOURCE_DIR)
      string(APPEND lines "target\t${target}\t${type}\t${source_dir}\n")
      foreach(property kind IN ZIP_LISTS properties kinds)
        get_target_property(items ${target} ${property})
        if(items)
          foreach(item IN LISTS items)
            string(APPEND lines "${kind}\t${target}\t${item}\n")
          endforeach()
        endif()
      endforeach()
    endforeach()
  endwhile()
  file(WRITE "${output}" "${lines}")
endfunction()
