# The data-folder seeder shared by the window tests and the start-up benchmark; Qt-free.
if(NOT TARGET quoralin_seed_folder)
    add_library(quoralin_seed_folder STATIC ${CMAKE_CURRENT_LIST_DIR}/seed_folder.cpp)
    quoralin_test_code(quoralin_seed_folder)
    target_include_directories(quoralin_seed_folder PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
    target_link_libraries(quoralin_seed_folder PUBLIC quoralin_store quoralin_common PRIVATE quoralin_platform_secret quoralin_credentials quoralin_crypto)
    quoralin_warnings(quoralin_seed_folder)
endif()
