# The certificate an administrator makes with Sigmora serves VundSrv's TLS listener.
vund_add_test(NAME tst_sigmoratls SOURCES ${CMAKE_CURRENT_LIST_DIR}/sigmora/tst_sigmoratls.cpp
              LIBS sigmora_testsupport vund_ldaptest LABELS e2e)
add_dependencies(tst_sigmoratls VundSrv)
