# Precompiled headers, built once per kind and reused by every target: CORE or GUI (adds the common widget
# headers). They hold only the headers most sources include: GCC reads the whole precompiled state into every
# object and finishes its pending template instantiations there, so a header that the object never uses still
# costs its share of every compile (whole modules such as <QtCore/QtCore> made each compile slower than none at
# all). GCC takes a precompiled header only where it was made with the same position-independence, so
# libraries (-fPIC) and executables (-fPIE) each have their own carrier.
set(QUILLMERE_PCH_CORE
    <QString> <QStringList> <QByteArray> <QList> <QHash> <QSet> <QVariant> <QVariantMap> <QObject> <QPointer>
    <QTimer> <QCoreApplication> <QJsonDocument> <QJsonObject> <QJsonArray> <QDateTime> <QFile> <QFileInfo>
    <QDir> <QDebug> <QUrl> <optional> <memory> <functional> <vector> <string>)
set(QUILLMERE_PCH_GUI ${QUILLMERE_PCH_CORE}
    <QWidget> <QApplication> <QPainter> <QPainterPath> <QImage> <QLabel> <QVBoxLayout>)
set(pch_carrier ${CMAKE_BINARY_DIR}/pch_carrier.cpp)
file(WRITE ${pch_carrier} "int main() { return 0; }\n")
foreach(kind CORE GUI)
  string(TOLOWER ${kind} lower)
  add_library(quillmere_pch_${lower}_pic STATIC ${pch_carrier})
  add_executable(quillmere_pch_${lower}_pie ${pch_carrier})
  foreach(carrier quillmere_pch_${lower}_pic quillmere_pch_${lower}_pie)
    set_target_properties(${carrier} PROPERTIES EXCLUDE_FROM_ALL ON AUTOMOC OFF)
    # Qt Core's definitions, which every target has; of the other modules only their headers, since a
    # module's QT_*_LIB definition would have to be on every target that uses the header.
    target_link_libraries(${carrier} PRIVATE Qt6::Core)
    set(modules "")
    if(kind STREQUAL "GUI")
      set(modules Qt6::Gui Qt6::Widgets)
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

# quillmere_add_test(name SOURCES a.cpp b.cpp LIBS lib... [GUI] [XVFB] [NETWORK] [TIMEOUT s])
#   GUI:     widgets on the offscreen platform
#   XVFB:    needs a real X display: each such test gets one of its own (scripts/xvfb-display)
#   NETWORK: opens sockets on the loopback interface (serialised with other NETWORK tests on fixed ports)
function(quillmere_add_test name)
  cmake_parse_arguments(T "GUI;XVFB;NETWORK;SERIAL" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Qt6::Core Qt6::Test)
  if(T_GUI OR T_XVFB)
    quillmere_use_pch(${name} GUI)
  else()
    quillmere_use_pch(${name} CORE)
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
