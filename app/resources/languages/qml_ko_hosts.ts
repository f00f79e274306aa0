<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ko_KR">
<context>
    <name>PcView</name>
    <message>
        <source>Please enter %1 on your host PC. This dialog will close when pairing is completed.</source>
        <translation>호스트 PC에 %1을(를) 입력하십시오. 페어링이 완료되면 이 대화 상자가 닫힙니다.</translation>
    </message>
</context>
<context>
    <name>AppView</name>
    <message>
        <source>Are you sure you want to quit %1? Any unsaved progress will be lost.</source>
        <translation>%1을(를) 종료하시겠습니까? 저장하지 않은 모든 진행 상황은 손실됩니다.</translation>
    </message>
</context>
<context>
    <name>ComputerModel</name>
    <message>
        <source>Online</source>
        <translation>온라인</translation>
    </message>
    <message>
        <source>Offline</source>
        <translation>오프라인</translation>
    </message>
    <message>
        <source>Unknown</source>
        <translation>알 수 없음</translation>
    </message>
    <message>
        <source>None</source>
        <translation>없음</translation>
    </message>
    <message>
        <source>Paired</source>
        <translation>페어링됨</translation>
    </message>
    <message>
        <source>Unpaired</source>
        <translation>페어링 안 됨</translation>
    </message>
    <message>
        <source>Name: %1</source>
        <translation>이름: %1</translation>
    </message>
    <message>
        <source>Status: %1</source>
        <translation>상태: %1</translation>
    </message>
    <message>
        <source>Active Address: %1</source>
        <translation>사용 중인 주소: %1</translation>
    </message>
    <message>
        <source>UUID: %1</source>
        <translation>UUID: %1</translation>
    </message>
    <message>
        <source>Local Address: %1</source>
        <translation>로컬 주소: %1</translation>
    </message>
    <message>
        <source>Remote Address: %1</source>
        <translation>원격 주소: %1</translation>
    </message>
    <message>
        <source>IPv6 Address: %1</source>
        <translation>IPv6 주소: %1</translation>
    </message>
    <message>
        <source>Manual Address: %1</source>
        <translation>수동 주소: %1</translation>
    </message>
    <message>
        <source>MAC Address: %1</source>
        <translation>MAC 주소: %1</translation>
    </message>
    <message>
        <source>Pair State: %1</source>
        <translation>페어링 상태: %1</translation>
    </message>
    <message>
        <source>Running Game ID: %1</source>
        <translation>실행 중인 게임 ID: %1</translation>
    </message>
    <message>
        <source>HTTPS Port: %1</source>
        <translation>HTTPS 포트: %1</translation>
    </message>
</context>
<context>
    <name>PendingPairingTask</name>
    <message>
        <source>The PC was removed.</source>
        <translation>PC가 제거되었습니다.</translation>
    </message>
    <message>
        <source>Pairing succeeded, but the host state could not be refreshed. Please try connecting again.</source>
        <translation>페어링에 성공했지만 호스트 상태를 새로 고치지 못했습니다. 다시 연결해 주세요.</translation>
    </message>
    <message>
        <source>You cannot pair while a previous session is still running on the host PC. Quit any running games or reboot the host PC, then try pairing again.</source>
        <translation>호스트 PC에서 이전 세션이 실행 중일 때는 페어링할 수 없습니다. 실행 중인 게임을 종료하거나 호스트 PC를 다시 시작한 후 다시 페어링해 주세요.</translation>
    </message>
    <message>
        <source>Pairing failed. Please try again.</source>
        <translation>페어링에 실패했습니다. 다시 시도해 주세요.</translation>
    </message>
    <message>
        <source>Another pairing attempt is already in progress.</source>
        <translation>다른 페어링이 이미 진행 중입니다.</translation>
    </message>
    <message>
        <source>GeForce Experience returned error: %1</source>
        <translation>GeForce Experience에서 오류가 발생했습니다: %1</translation>
    </message>
    <message>
        <source>Pairing failed: %1</source>
        <translation>페어링 실패: %1</translation>
    </message>
</context>
<context>
    <name>PendingQuitTask</name>
    <message>
        <source>The running game wasn&apos;t started by this PC. You must quit the game on the host PC manually or use the device that originally started the game.</source>
        <translation>실행 중인 게임은 이 PC에서 시작한 것이 아닙니다. 호스트 PC에서 직접 게임을 종료하거나 게임을 시작한 기기에서 종료해 주세요.</translation>
    </message>
</context>
<context>
    <name>NvHTTP</name>
    <message>
        <source>Missing audio capture device. Reinstalling GeForce Experience should resolve this error.</source>
        <translation>오디오 캡처 장치가 없습니다. GeForce Experience를 다시 설치하면 이 오류가 해결됩니다.</translation>
    </message>
</context>
</TS>
