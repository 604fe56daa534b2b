# What the installable packages are made of (scripts/package builds them):
# the extension ids every package allows, the host manifests made from them,
# and, for Windows, the version resources and the MSI's custom action.
#
# A product that ships the bridge sets its own ids when configuring, as a
# comma-separated list each:
#   cmake --preset release -DOMREL_CHROME_EXTENSION_IDS=ID1,ID2 -DOMREL_FIREFOX_EXTENSION_IDS=name@example.org
set(OMREL_CHROME_EXTENSION_IDS "kjpbaipcncmgjccndcheeghgnigjhmei" CACHE STRING
  "Chromium-family extension ids the packaged host manifests allow (comma-separated)")
set(OMREL_FIREFOX_EXTENSION_IDS "sample@omrel-bridge.example" CACHE STRING
  "Firefox add-on ids the packaged host manifests allow (comma-separated)")

# What the Debian package says of itself: the project's web page and the
# Debian revision of its version (raised for a rebuild of the same upstream
# version with packaging changes).
set(OMREL_HOMEPAGE "https://omrel-bridge.example.org/" CACHE STRING
  "The web page the packages name (Homepage of the .deb, help link of the MSI)")
set(OMREL_DEB_REVISION "1" CACHE STRING "The Debian revision of the .deb's version")

# A Chromium-family id is 32 letters a to p; a Firefox id is an e-mail-like
# name or a {GUID}. A bad id stops the configuration here rather than making
# a manifest that every browser refuses.
string(REPEAT "[a-p]" 32 omrel_chrome_id_pattern)
set(omrel_chrome_id_pattern "^${omrel_chrome_id_pattern}$")
set(omrel_firefox_id_pattern "^([A-Za-z0-9._+-]*@[A-Za-z0-9._-]+|{[0-9A-Fa-f-]+})$")

# Splits a comma-separated list of ids, checks each and sets OUT to the ids as
# the items of a JSON array (each in quotes, PREFIX and SUFFIX around it) and
# OUT_CSV to the checked ids, comma-separated.
function(omrel_extension_ids out ids pattern prefix suffix what)
  string(REPLACE "," ";" items "${ids}")
  set(json "")
  set(csv "")
  foreach(id IN LISTS items)
    string(STRIP "${id}" id)
    if(id STREQUAL "")
      continue()
    endif()
    if(NOT id MATCHES "${pattern}")
      message(FATAL_ERROR "${what}: \"${id}\" is not a valid extension id")
    endif()
    list(APPEND json "\"${prefix}${id}${suffix}\"")
    list(APPEND csv "${id}")
  endforeach()
  list(JOIN json ", " json)
  list(JOIN csv "," csv)
  set(${out} "${json}" PARENT_SCOPE)
  set(${out}_CSV "${csv}" PARENT_SCOPE)
endfunction()

omrel_extension_ids(OMREL_ALLOWED_ORIGINS "${OMREL_CHROME_EXTENSION_IDS}" "${omrel_chrome_id_pattern}"
  "chrome-extension://" "/" OMREL_CHROME_EXTENSION_IDS)
omrel_extension_ids(OMREL_ALLOWED_EXTENSIONS "${OMREL_FIREFOX_EXTENSION_IDS}" "${omrel_firefox_id_pattern}"
  "" "" OMREL_FIREFOX_EXTENSION_IDS)

set(OMREL_PACKAGING_DIR ${CMAKE_BINARY_DIR}/packaging)
if(WIN32)
  # The MSI installs these beside the executables; its custom action then
  # rewrites them with the absolute path and the ids given at install time.
  set(OMREL_MANIFEST_BRIDGE_PATH "omrel-bridge.exe")
else()
  # The Linux packages install the bridge here (packaging/linux/build).
  set(OMREL_MANIFEST_BRIDGE_PATH "/usr/lib/omrel-bridge/omrel-bridge")
endif()
configure_file(${PROJECT_SOURCE_DIR}/packaging/chromium-manifest.json.in
  ${OMREL_PACKAGING_DIR}/com.omrel.bridge.json @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/firefox-manifest.json.in
  ${OMREL_PACKAGING_DIR}/com.omrel.bridge.firefox.json @ONLY)
# For the packaging scripts: the version and the checked ids.
configure_file(${PROJECT_SOURCE_DIR}/packaging/package.env.in ${OMREL_PACKAGING_DIR}/package.env @ONLY)

if(WIN32)
  # VERSIONINFO for each shipped executable: what Explorer's Details tab,
  # SmartScreen and antivirus scanners show.
  enable_language(RC)
  function(omrel_version_resource target description)
    set(OMREL_RC_DESCRIPTION "${description}")
    set(OMREL_RC_FILENAME "${target}.exe")
    set(rc ${OMREL_PACKAGING_DIR}/${target}.rc)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/version.rc.in ${rc} @ONLY)
    target_sources(${target} PRIVATE ${rc})
  endfunction()
  omrel_version_resource(omrel-bridge "omrel-bridge native-messaging host")
  if(TARGET omrel-bridge-setup)
    omrel_version_resource(omrel-bridge-setup "omrel-bridge set-up and diagnosis tool")
  endif()
  # The development tools ship in the ZIP.
  if(TARGET omrel-devd)
    omrel_version_resource(omrel-devd "omrel-bridge development daemon")
  endif()
  if(TARGET omrel-extsim)
    omrel_version_resource(omrel-extsim "omrel-bridge extension simulator")
  endif()

  # The MSI's deferred custom action (packaging/windows/omrel-bridge.wxs):
  # writes the two host manifests with the install folder and the ids given
  # as MSI properties. It runs from the MSI's Binary table and is not
  # installed.
  add_executable(omrel-msi-manifests ${PROJECT_SOURCE_DIR}/packaging/windows/msi_manifests.cc)
  target_link_libraries(omrel-msi-manifests PRIVATE omrel)
  if(MINGW)
    # wmain, for the folder and ids in UTF-16 as msiexec passes them.
    target_link_options(omrel-msi-manifests PRIVATE -municode)
  endif()
  # The GUI subsystem with the console entry point: wmain runs, and no
  # console window opens when the installer starts it.
  if(MINGW)
    target_link_options(omrel-msi-manifests PRIVATE -Wl,--subsystem,windows)
  endif()
  set_target_properties(omrel-msi-manifests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${OMREL_PACKAGING_DIR})

  # The MSI's immediate custom action that checks the ids before anything is
  # changed (packaging/windows/msi_check.cc), a DLL in its Binary table.
  add_library(omrel-msi-check MODULE ${PROJECT_SOURCE_DIR}/packaging/windows/msi_check.cc)
  target_link_libraries(omrel-msi-check PRIVATE omrel msi)
  if(MINGW)
    target_link_options(omrel-msi-check PRIVATE -static -static-libgcc -static-libstdc++)
  endif()
  set_target_properties(omrel-msi-check PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${OMREL_PACKAGING_DIR})
endif()
