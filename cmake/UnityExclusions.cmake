# Sources that keep a translation unit of their own in a batched build: each defines, in its anonymous
# namespace, a name that another source of its target defines too. A new clash shows as a redefinition error;
# list the later source here (the folder is the one whose CMakeLists.txt declares the target).
function(quillmere_unity_skip dir)
  list(TRANSFORM ARGN PREPEND "${CMAKE_SOURCE_DIR}/${dir}/")
  set_source_files_properties(${ARGN} DIRECTORY "${CMAKE_SOURCE_DIR}/${dir}" PROPERTIES
                              SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

quillmere_unity_skip(app services/account/session_guard.cpp data/history_repository.cpp
                     data/message_repository.cpp data/note_actions.cpp features/home/friends/friends_tab.cpp
                     features/home/chats/create_room_sheet.cpp features/home/notes/notes_tab.cpp
                     features/home/settings/notification_settings_page.cpp main/main_directory.cpp)
quillmere_unity_skip(app/features/chat chat_send.cpp chat_room_window.cpp chat_message_feed.cpp)
quillmere_unity_skip(app/services/history group_chat_history.cpp)
quillmere_unity_skip(cloud/firestore references.cpp)
quillmere_unity_skip(server storage/object_store.cpp auth/account_service.cpp rules/storage_rules.cpp
                     store/commit_writer.cpp functions/room_passwords.cpp)
if(QUILLMERE_BUILD_TESTS)
  quillmere_unity_skip(tests/cloud/core query_test.cpp)
  quillmere_unity_skip(tests/app/chat chat_feed_test.cpp chat_send_test.cpp chat_in_view_test.cpp
                       forward_sheet_test.cpp)
  quillmere_unity_skip(tests/app/history pages_test.cpp watch_test.cpp)
  quillmere_unity_skip(tests/app/hub hub_rooms_test.cpp hub_lifetime_test.cpp hub_admin_test.cpp
                       hub_read_marks_test.cpp)
  quillmere_unity_skip(tests/app/hub_main hub_callbacks_test.cpp hub_directory_test.cpp)
  quillmere_unity_skip(tests/app/messages chat_read_marks_test.cpp chat_hub_test.cpp)
  quillmere_unity_skip(tests/e2e send_outcomes_test.cpp)
  quillmere_unity_skip(tests/server/hostile listen_order_test.cpp)
endif()
