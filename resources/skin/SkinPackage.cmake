# The skin package: the window layouts and the pictures, rendered from their SVG sources
# with rsvg-convert and packed into one zip archive at build time.
#
#   kv_skin_package            target that builds the archive
#   KELVANE_SKIN_PACKAGE       path of the archive
#   kelvane_link_skin(target)  links the archive into an executable as resource ZIPRES/102
#
# Included from src/skinui so that every layer above the toolkit can use it.
include_guard(GLOBAL)

find_program(RSVG_CONVERT rsvg-convert REQUIRED)

set(KELVANE_SKIN_SOURCE_DIR ${CMAKE_SOURCE_DIR}/resources/skin)
set(KELVANE_SKIN_STAGE ${CMAKE_BINARY_DIR}/resources/skin/stage)
set(KELVANE_SKIN_PACKAGE ${CMAKE_BINARY_DIR}/resources/skin/kelvane_skin.zip CACHE INTERNAL "skin package archive")

file(GLOB _skin_layouts CONFIGURE_DEPENDS ${KELVANE_SKIN_SOURCE_DIR}/*.xml)
file(GLOB _skin_svgs CONFIGURE_DEPENDS ${KELVANE_SKIN_SOURCE_DIR}/img/*.svg)
list(SORT _skin_layouts)
list(SORT _skin_svgs)

# rsvg-convert leaves the alpha channel out of opaque pictures; this helper puts it back.
add_executable(kv_skin_rgba ${KELVANE_SKIN_SOURCE_DIR}/rgba_png.cc)
target_link_libraries(kv_skin_rgba PRIVATE SDL2::SDL2 PkgConfig::SDL2_IMAGE)

set(_skin_members)
set(_skin_outputs)
foreach(xml IN LISTS _skin_layouts)
  get_filename_component(name ${xml} NAME)
  add_custom_command(OUTPUT ${KELVANE_SKIN_STAGE}/${name}
    COMMAND ${CMAKE_COMMAND} -E copy ${xml} ${KELVANE_SKIN_STAGE}/${name}
    DEPENDS ${xml} VERBATIM)
  list(APPEND _skin_members ${name})
  list(APPEND _skin_outputs ${KELVANE_SKIN_STAGE}/${name})
endforeach()
foreach(svg IN LISTS _skin_svgs)
  get_filename_component(stem ${svg} NAME_WE)
  # The SVG's own width and height are the picture's size in pixels.
  add_custom_command(OUTPUT ${KELVANE_SKIN_STAGE}/img/${stem}.png
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KELVANE_SKIN_STAGE}/img
    COMMAND ${RSVG_CONVERT} --format=png -o ${KELVANE_SKIN_STAGE}/img/${stem}.rsvg.png ${svg}
    COMMAND kv_skin_rgba ${KELVANE_SKIN_STAGE}/img/${stem}.rsvg.png ${KELVANE_SKIN_STAGE}/img/${stem}.png
    COMMAND ${CMAKE_COMMAND} -E rm -f ${KELVANE_SKIN_STAGE}/img/${stem}.rsvg.png
    DEPENDS ${svg} kv_skin_rgba VERBATIM)
  list(APPEND _skin_members img/${stem}.png)
  list(APPEND _skin_outputs ${KELVANE_SKIN_STAGE}/img/${stem}.png)
endforeach()

# A fixed time stamp keeps the archive identical from build to build.
add_custom_command(OUTPUT ${KELVANE_SKIN_PACKAGE}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${KELVANE_SKIN_PACKAGE}
  COMMAND ${CMAKE_COMMAND} -E tar cf ${KELVANE_SKIN_PACKAGE} --format=zip "--mtime=2024-01-01 00:00:00 UTC" -- ${_skin_members}
  WORKING_DIRECTORY ${KELVANE_SKIN_STAGE}
  DEPENDS ${_skin_outputs} VERBATIM)
add_custom_target(kv_skin_package ALL DEPENDS ${KELVANE_SKIN_PACKAGE})

function(kelvane_link_skin target)
  kelvane_add_resource(${target} ZIPRES 102 ${KELVANE_SKIN_PACKAGE})
  add_dependencies(${target} kv_skin_package)
endfunction()

# The program's window icon: resource ICON/101, the product logo as a 48×48 PNG, rendered
# like the skin's pictures. Every window of a program that carries it shows it.
set(KELVANE_WINDOW_ICON ${CMAKE_BINARY_DIR}/resources/icon/kelvane_icon_48.png CACHE INTERNAL "window icon")
add_custom_command(OUTPUT ${KELVANE_WINDOW_ICON}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/resources/icon
  COMMAND ${RSVG_CONVERT} --format=png -w 48 -h 48 -o ${KELVANE_WINDOW_ICON}.rsvg.png ${KELVANE_SKIN_SOURCE_DIR}/img/sdk_zeb.svg
  COMMAND kv_skin_rgba ${KELVANE_WINDOW_ICON}.rsvg.png ${KELVANE_WINDOW_ICON}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${KELVANE_WINDOW_ICON}.rsvg.png
  DEPENDS ${KELVANE_SKIN_SOURCE_DIR}/img/sdk_zeb.svg kv_skin_rgba VERBATIM)
add_custom_target(kv_window_icon ALL DEPENDS ${KELVANE_WINDOW_ICON})

function(kelvane_link_window_icon target)
  kelvane_add_resource(${target} ICON 101 ${KELVANE_WINDOW_ICON})
  add_dependencies(${target} kv_window_icon)
endfunction()
