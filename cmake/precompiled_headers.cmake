# Precompiled headers: the third-party headers that most translation units include (Asio, Beast,
# Asio's OpenSSL context, nlohmann json, fmt) are compiled once per build, in the target msup_pch,
# and every library and program reuses that one precompiled header; the tests reuse msup_test_pch,
# the same headers with GoogleTest's.
#
# A reused precompiled header is valid only where the macros it depends on are defined alike, so
# msup_reuse_pch(<target>) also gives the target the Asio, threads and fmt settings the header was
# built with (-Winvalid-pch and -Werror turn a mismatch into an error).
#
# GCC only (MinGW-w64 included): clang's precompiled header records the paths and times of the
# headers it was built from and rejects a cached copy made in another clone, so the fuzzing build
# (clang) compiles without one.
if(MSUP_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(msup_pch_headers
      <boost/asio/any_io_executor.hpp>
      <boost/asio/as_tuple.hpp>
      <boost/asio/awaitable.hpp>
      <boost/asio/co_spawn.hpp>
      <boost/asio/detached.hpp>
      <boost/asio/executor_work_guard.hpp>
      <boost/asio/io_context.hpp>
      <boost/asio/ip/tcp.hpp>
      <boost/asio/post.hpp>
      <boost/asio/ssl/context.hpp>
      <boost/asio/steady_timer.hpp>
      <boost/asio/strand.hpp>
      <boost/asio/this_coro.hpp>
      <boost/asio/use_awaitable.hpp>
      <boost/asio/write.hpp>
      <boost/beast/core/flat_buffer.hpp>
      <boost/beast/core/tcp_stream.hpp>
      <boost/beast/http/empty_body.hpp>
      <boost/beast/http/fields.hpp>
      <boost/beast/http/message.hpp>
      <boost/beast/http/read.hpp>
      <boost/beast/http/string_body.hpp>
      <boost/beast/http/write.hpp>
      <fmt/format.h>
      <nlohmann/json.hpp>)

  add_library(msup_pch_settings INTERFACE)
  target_link_libraries(msup_pch_settings INTERFACE msup_asio fmt::fmt nlohmann_json::nlohmann_json
                                                    OpenSSL::SSL msup_warnings)

  add_library(msup_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/precompiled_headers.cpp)
  target_link_libraries(msup_pch PRIVATE msup_pch_settings)
  target_precompile_headers(msup_pch PRIVATE ${msup_pch_headers})

  if(MSUP_TESTS)
    find_package(GTest REQUIRED)
    add_library(msup_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/precompiled_headers.cpp)
    target_link_libraries(msup_test_pch PRIVATE msup_pch_settings GTest::gtest GTest::gmock)
    target_precompile_headers(msup_test_pch PRIVATE ${msup_pch_headers} <gmock/gmock.h>
                              <gtest/gtest.h>)
  endif()
endif()

# msup_reuse_pch(<target>): the target's sources use msup_pch.
function(msup_reuse_pch target)
  if(TARGET msup_pch)
    target_link_libraries(${target} PRIVATE msup_pch_settings)
    target_precompile_headers(${target} REUSE_FROM msup_pch)
  endif()
endfunction()

# msup_reuse_test_pch(<target>): the target's sources use msup_test_pch.
function(msup_reuse_test_pch target)
  if(TARGET msup_test_pch)
    target_link_libraries(${target} PRIVATE msup_pch_settings GTest::gtest GTest::gmock)
    target_precompile_headers(${target} REUSE_FROM msup_test_pch)
  endif()
endfunction()
