# Labels of the slow cases, so that a developer can run the rest in seconds:
#   ctest -LE 'daemon|database|fault'
#   daemon    starts radiusd, or the server's supervisor and its children
#   database  starts a private PostgreSQL cluster
#   fault     injects faults under load (every case of tests_faults)
# ctest reads this after the cases each test program lists; a new suite that starts daemons or
# clusters belongs in the tables below.

cmake_policy(PUSH)
cmake_policy(VERSION 3.22)

set(rad_daemon_suites
  # tests_core
  AccessOnStore AccessOnUsersFile AccountingDaemonTest AccountingDaemonLoad
  AllocationThroughDaemon DaemonConfigFile DaemonConfig DaemonEdges DaemonStartup SessionLimit
  ExitPointTable ExitDaemon LogOnStandardOutput HandRemote ProxyDaemon StoreIntegrity VasDaemon
  HomeOnOnePort SecretsDaemon OperatorStart OperatorFaults OperatorTrace MessageAuthDaemon
  # tests_server
  ServerDaemon Supervisor ServingWait
  # tests_config, tests_docs
  HostileConfiguration ReadmeCommands Install
  # tests_faults
  ChildFaults PostgresOutage ScaleOut Storm DiskFull)
list(JOIN rad_daemon_suites "|" rad_daemon_suites)
# A parameter or case named after PostgreSQL, and the cases that start a cluster of their own.
set(rad_database_cases "[Pp]ostgre|^StorageLostConnection[.]TerminatedBackend|^ScaleOut[.]")

get_cmake_property(rad_variables VARIABLES)
foreach(rad_list IN LISTS rad_variables)
  if(NOT rad_list MATCHES "^tests_.*_TESTS$")
    continue()
  endif()
  foreach(rad_test IN LISTS ${rad_list})
    set(rad_labels "")
    # Parameterised cases are named <instance>/<suite>.<case>/<parameter>.
    if(rad_test MATCHES "^([^/.]*/)?(${rad_daemon_suites})[.]")
      list(APPEND rad_labels daemon)
    endif()
    if(rad_test MATCHES "${rad_database_cases}")
      list(APPEND rad_labels database)
    endif()
    if(rad_list STREQUAL "tests_faults_TESTS")
      list(APPEND rad_labels fault)
    endif()
    if(rad_labels)
      set_tests_properties("${rad_test}" PROPERTIES LABELS "${rad_labels}")
    endif()
  endforeach()
endforeach()

cmake_policy(POP)
