# Precompiled headers, built once per kind and reused by every target: CORE or GUI (adds the common widget
# headers), and for the tests TEST_CORE and TEST_GUI (add the test framework and the coroutine headers that
# nearly every test reads). They hold only the headers most sources include: GCC reads the whole precompiled
# state into every object and finishes its pending template instantiations there, so a header that the object
# never uses still costs its share of every compile (whole modules such as <QtCore/QtCore> made each compile
# slower than none at all). GCC takes a precompiled header only where it was made with the same
# position-independence, so libraries (-fPIC) and executables (-fPIE) each have their own carrier; the tests'
# kinds are made for executables only.
set(QUILLMERE_PCH_CORE
    <QString> <QStringList> <QByteArray> <QList> <QHash> <QSet> <QVariant> <QVariantMap> <QObject> <QPointer>
    <QTimer> <QCoreApplication> <QJsonDocument> <QJsonObject> <QJsonArray> <QDateTime> <QFile> <QFileInfo>
    <QDir> <QDebug> <QUrl> <optional> <memory> <functional> <vector> <string>)
set(QUILLMERE_PCH_GUI ${QUILLMERE_PCH_CORE}
    <QWidget> <QApplication> <QPainter> <QPainterPath> <QImage> <QLabel> <QVBoxLayout>)
set(QUILLMERE_PCH_TEST <gtest/gtest.h> <QCoroTask> <QCoroSignal>)
set(QUILLMERE_PCH_TEST_CORE ${QUILLMERE_PCH_CORE} ${QUILLMERE_PCH_TEST})
set(QUILLMERE_PCH_TEST_GUI ${QUILLMERE_PCH_GUI} ${QUILLMERE_PCH_TEST})
set(pch_carrier ${CMAKE_BINARY_DIR}/pch_carrier.cpp)
file(WRITE ${pch_carrier} "int main() { return 0; }\n")
foreach(kind CORE GUI TEST_CORE TEST_GUI)
  string(TOLOWER ${kind} lower)
  set(carriers quillmere_pch_${lower}_pie)
  add_executable(quillmere_pch_${lower}_pie ${pch_carrier})
  if(NOT kind MATCHES "^TEST_")
    add_library(quillmere_pch_${lower}_pic STATIC ${pch_carrier})
    list(APPEND carriers quillmere_pch_${lower}_pic)
  endif()
  foreach(carrier ${carriers})
    set_target_properties(${carrier} PROPERTIES EXCLUDE_FROM_ALL ON AUTOMOC OFF)
    # Qt Core's definitions, which every target has; of the other modules only their headers, since a
    # module's QT_*_LIB definition would have to be on every target that uses the header. The test framework
    # brings its one definition, which every test has too.
    target_link_libraries(${carrier} PRIVATE Qt6::Core)
    set(modules "")
    if(kind MATCHES "GUI$")
      set(modules Qt6::Gui Qt6::Widgets)
    endif()
    if(kind MATCHES "^TEST_")
      target_link_libraries(${carrier} PRIVATE GTest::gtest)
      list(APPEND modules QCoro6::Core)
    endif()
    foreach(module ${modules})
      target_include_directories(${carrier} SYSTEM PRIVATE
                                 $<TARGET_PROPERTY:${module},INTERFACE_INCLUDE_DIRECTORIES>)
    endforeach()
    target_precompile_headers(${carrier} PRIVATE ${QUILLMERE_PCH_${kind}})
  endforeach()
endforeach()

function(quillmere_use_pch target kind)
  string(TOLOWER ${kind} lower)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_precompile_headers(${target} REUSE_FROM quillmere_pch_${lower}_pie)
  else()
    target_precompile_headers(${target} REUSE_FROM quillmere_pch_${lower}_pic)
  endif()
endfunction()

# quillmere_add_library(name [SHARED] [GUI] SOURCES a.cpp a.h ... [LINK lib...])
#   One library of the program: a shared library of its own (SHARED is the default and may be left out),
#   its sources named from the calling folder, the project root as its include path, the libraries it
#   stands on linked publicly, and the precompiled header of its kind (CORE, or GUI for widgets). Shared,
#   so that the module, the tests and the benchmarks all load the one copy instead of each linking its own,
#   and a process maps only the libraries its role stands on.
function(quillmere_add_library name)
  cmake_parse_arguments(L "SHARED;GUI" "" "SOURCES;LINK" ${ARGN})
  if(L_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "quillmere_add_library(${name}): unknown arguments ${L_UNPARSED_ARGUMENTS}")
  endif()
  set(type SHARED)
  add_library(${name} ${type} ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${L_LINK})
  if(L_GUI)
    quillmere_use_pch(${name} GUI)
  else()
    quillmere_use_pch(${name} CORE)
  endif()
endfunction()

# quillmere_add_test(name SOURCES a.cpp b.cpp LIBS lib... [GUI] [XVFB] [NETWORK] [TIMEOUT s])
#   GUI:     widgets on the offscreen platform
#   XVFB:    needs a real X display: each such test gets one of its own (scripts/xvfb-display)
#   NETWORK: opens sockets on the loopback interface (serialised with other NETWORK tests on fixed ports)
function(quillmere_add_test name)
  cmake_parse_arguments(T "GUI;XVFB;NETWORK;SERIAL" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Qt6::Core Qt6::Test
                        QCoro6::Core)
  if(T_GUI OR T_XVFB)
    quillmere_use_pch(${name} TEST_GUI)
  else()
    quillmere_use_pch(${name} TEST_CORE)
  endif()
  if(T_XVFB)
    add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/scripts/xvfb-display $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set(labels "")
  set(env "QT_LOGGING_RULES=*.debug=false" "QUILLMERE_BUILD_DIR=${CMAKE_BINARY_DIR}"
          "QUILLMERE_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(T_XVFB)
    list(APPEND labels xvfb)
    list(APPEND env "QT_QPA_PLATFORM=xcb")
  elseif(T_GUI)
    list(APPEND labels gui)
    list(APPEND env "QT_QPA_PLATFORM=offscreen")
  else()
    list(APPEND env "QT_QPA_PLATFORM=offscreen")
  endif()
  if(T_NETWORK)
    list(APPEND labels network)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" ENVIRONMENT "${env}" TIMEOUT ${T_TIMEOUT})
  if(T_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

# Turns AUTOMOC off for every target under dir whose sources declare nothing for moc: such a target would
# still get an autogen step and an empty mocs_compilation.cpp, and that empty file costs a full load of the
# precompiled header. AUTOMOC reads the listed files and the header beside each .cpp, and so does this.
function(quillmere_moc_only_where_needed dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(automoc ${target} AUTOMOC)
    if(NOT automoc OR NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    set(needs_moc OFF)
    foreach(source ${sources})
      if(source MATCHES "\\$<")
        set(needs_moc ON) # a generated list: leave it to AUTOMOC
        break()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} OUTPUT_VARIABLE path)
      set(files ${path})
      if(path MATCHES "\\.cpp$")
        string(REGEX REPLACE "\\.cpp$" ".h" header ${path})
        list(APPEND files ${header})
      endif()
      foreach(file ${files})
        if(EXISTS ${file} AND NOT IS_DIRECTORY ${file})
          file(STRINGS ${file} hits LIMIT_COUNT 1
               REGEX "Q_OBJECT|Q_GADGET|Q_NAMESPACE|Q_PLUGIN_METADATA|#include \"moc_|\\.moc\"")
          if(hits)
            set(needs_moc ON)
            break()
          endif()
        endif()
      endforeach()
      if(needs_moc)
        break()
      endif()
    endforeach()
    if(NOT needs_moc)
      set_target_properties(${target} PROPERTIES AUTOMOC OFF)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    quillmere_moc_only_where_needed(${subdir})
  endforeach()
endfunction()

# Shared libraries without CMake's <target>_EXPORTS definition (nothing reads it, and it would give every
# object of a library another command line than the same source has everywhere else, so the compiler cache
# and the precompiled headers would not be shared).
function(quillmere_plain_shared_libraries dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
      set_target_properties(${target} PROPERTIES DEFINE_SYMBOL "")
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    quillmere_plain_shared_libraries(${subdir})
  endforeach()
endfunction()
