-- Labels of the NBAR application keys ("engine id:selector") of the flow-export meter, in the form of the
-- engine's key-label databases. Engine 1 is IANA layer 3 protocols, engine 3 IANA layer 4 ports.
CREATE TABLE KEYS (Key VARCHAR PRIMARY KEY, UserLabel VARCHAR, UserDescription VARCHAR);
INSERT INTO KEYS VALUES ('1:1', 'icmp', 'Internet Control Message Protocol');
INSERT INTO KEYS VALUES ('1:47', 'gre', 'Generic Routing Encapsulation');
INSERT INTO KEYS VALUES ('1:50', 'ipsec-esp', 'IPsec Encapsulating Security Payload');
INSERT INTO KEYS VALUES ('1:58', 'ipv6-icmp', 'ICMP for IPv6');
INSERT INTO KEYS VALUES ('1:89', 'ospf', 'Open Shortest Path First');
INSERT INTO KEYS VALUES ('3:21', 'ftp', 'File Transfer Protocol');
INSERT INTO KEYS VALUES ('3:22', 'ssh', 'Secure Shell');
INSERT INTO KEYS VALUES ('3:23', 'telnet', 'Telnet');
INSERT INTO KEYS VALUES ('3:25', 'smtp', 'Simple Mail Transfer Protocol');
INSERT INTO KEYS VALUES ('3:53', 'dns', 'Domain Name System');
INSERT INTO KEYS VALUES ('3:67', 'dhcp', 'Dynamic Host Configuration Protocol');
INSERT INTO KEYS VALUES ('3:80', 'http', 'Hypertext Transfer Protocol');
INSERT INTO KEYS VALUES ('3:110', 'pop3', 'Post Office Protocol 3');
INSERT INTO KEYS VALUES ('3:123', 'ntp', 'Network Time Protocol');
INSERT INTO KEYS VALUES ('3:143', 'imap', 'Internet Message Access Protocol');
INSERT INTO KEYS VALUES ('3:161', 'snmp', 'Simple Network Management Protocol');
INSERT INTO KEYS VALUES ('3:179', 'bgp', 'Border Gateway Protocol');
INSERT INTO KEYS VALUES ('3:389', 'ldap', 'Lightweight Directory Access Protocol');
INSERT INTO KEYS VALUES ('3:443', 'https', 'HTTP over TLS');
INSERT INTO KEYS VALUES ('3:445', 'smb', 'Server Message Block');
INSERT INTO KEYS VALUES ('3:514', 'syslog', 'System logging');
INSERT INTO KEYS VALUES ('3:993', 'imaps', 'IMAP over TLS');
INSERT INTO KEYS VALUES ('3:3389', 'rdp', 'Remote Desktop Protocol');
