# The application shell: start-up and lifecycle, the application menu.
add_library(tsy_app STATIC lifecycle.cpp menu.cpp)
add_library(tsy::app ALIAS tsy_app)
target_link_libraries(tsy_app PUBLIC tsy::platform tsy::config tsy::log PRIVATE tsy::platform_gtk)
