# ARM cross builds: cases that qemu-user cannot run go to an arm64 virtual
# machine (run-arm-vm.sh, the test arm_vm). They carry the label arm_vm, which
# the arm64 and armhf test presets exclude, so the emulated run leaves out
# exactly the cases the machine runs. Each entry is PROGRAM:CASE.
set(VEXA_ARM_VM_CASES
  # qemu-user refuses NETLINK_GENERIC sockets.
  genl_netlink_test:GenlNetlinkTest.OversizedPayloadIsRefusedWithoutSending
  genl_netlink_test:GenlNetlinkTest.NullAndOverlongMessagesAreRefused
  genl_netlink_test:GenlNetlinkTest.ControllerAnswersGetFamily
  genl_netlink_test:GenlNetlinkTest.ReplyNotMatchingExpectationIsRejected
  genl_netlink_test:GenlNetlinkTest.KernelErrorReplyFails
  genl_netlink_test:GenlNetlinkTest.SocketOnDescriptorZeroHasItsLimitAndIsClosed
  genl_netlink_test:GenlNetlinkTest.NoReplyWithinOneSecondFails
  # ... and NETLINK_USERSOCK sockets.
  netlink_messenger_test:NetlinkMessengerTest.OwnMessagesTravelBetweenTwoMessengers
  netlink_messenger_test:NetlinkMessengerTest.UserProcessesCannotPassOffRouteNotifications
  netlink_test:NetlinkTest.FloodOfDatagramsNotFromKernelEndsTheReceive
  # It does not translate the rule messages of route netlink ...
  netlink_messenger_test:NetlinkMessengerTest.KernelNotificationsOfLinksAddressesAndRules
  nl_decoder_kernel_test:KernelNlTest.RulesAtTheMarkPriorityAndAnotherPriority
  vexad_monitor_test:VexadMonitorTest.KernelChangesShowInItsAnswers
  # ... nor the daemon's dump of rules, which its state and answers wait for.
  vexad_monitor_test:VexadMonitorTest.StateFromBeforeTheStartIsKnown
  vexad_monitor_test:VexadMonitorTest.ChangesFromAnotherUserAreRefused
  vexad_monitor_test:VexadMonitorTest.SigtermStopsItCleanlyWithTheLogComplete
  vexad_monitor_test:VexadMonitorTest.ANotificationLossIsMendedByAResync
  vexad_monitor_test:VexadMonitorTest.LongListingsArePrintedWhole
  # /proc/PID/task/TID/syscall shows the host's system call.
  netlink_test:NetlinkTest.InterruptedReceiveIsRetried)

# Programs whose cases run there: every case of the TIPC programs, the named
# cases of the others; the programs that cases start come along.
set(VEXA_ARM_VM_ENTRIES)
set(VEXA_ARM_VM_LABELS "")
foreach(program IN LISTS VEXA_TIPC_TEST_PROGRAMS)
  list(APPEND VEXA_ARM_VM_ENTRIES "$<TARGET_FILE:${program}>=*")
  string(APPEND VEXA_ARM_VM_LABELS
    "if(${program}_TESTS)\n  set_tests_properties(\${${program}_TESTS} PROPERTIES LABELS arm_vm)\nendif()\n")
endforeach()
set(programs ${VEXA_ARM_VM_CASES})
list(TRANSFORM programs REPLACE ":.*" "")
list(REMOVE_DUPLICATES programs)
foreach(program IN LISTS programs)
  set(cases ${VEXA_ARM_VM_CASES})
  list(FILTER cases INCLUDE REGEX "^${program}:")
  list(TRANSFORM cases REPLACE "^${program}:" "")
  string(JOIN ":" filter ${cases})
  list(APPEND VEXA_ARM_VM_ENTRIES "$<TARGET_FILE:${program}>=${filter}")
  string(APPEND VEXA_ARM_VM_LABELS "set_tests_properties(${cases} PROPERTIES LABELS arm_vm)\n")
endforeach()
foreach(helper vexad-monitor vexa-cli)
  if(TARGET ${helper})
    list(APPEND VEXA_ARM_VM_ENTRIES $<TARGET_FILE:${helper}>)
  endif()
endforeach()

# Runs after the discovery include files, which define the cases.
set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/arm_vm_labels.cmake)
file(WRITE ${labels_file} "${VEXA_ARM_VM_LABELS}")
set_property(DIRECTORY ${PROJECT_SOURCE_DIR}/tests APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})

add_test(NAME arm_vm
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/run-arm-vm.sh ${CMAKE_CURRENT_BINARY_DIR}/work
          ${PROJECT_SOURCE_DIR}/build/arm-vm-cache ${CMAKE_LIBRARY_ARCHITECTURE} ${VEXA_ARM_VM_ENTRIES})
# The longest test of the run: started first.
set_tests_properties(arm_vm PROPERTIES LABELS vm SKIP_RETURN_CODE 77 TIMEOUT 200 COST 1000)
