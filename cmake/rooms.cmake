# The simulated board's rooms (sim/clock, sim/board, sim/view, sim/run), each a target of its
# own. A room's files include each other by their bare names; another room reaches its headers
# as "ROOM/name.h" only through a folder of the build that holds a link to that room alone,
# which the room's target gives to those that link it. So a room that includes a room it does
# not link, as the board would one of the runner or the view, does not build.
set(SIM_ROOM_HEADERS_DIR ${PROJECT_BINARY_DIR}/sim-rooms)

# sim_room_headers(TARGET ROOM): those that link TARGET include ROOM's headers as "ROOM/name.h".
function(sim_room_headers target room)
  set(folder ${SIM_ROOM_HEADERS_DIR}/${room})
  if(NOT IS_SYMLINK ${folder}/${room})
    file(MAKE_DIRECTORY ${folder})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/sim/${room} ${folder}/${room} SYMBOLIC)
  endif()
  target_include_directories(${target} INTERFACE ${folder})
endfunction()
